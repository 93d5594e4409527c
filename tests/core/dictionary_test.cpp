// The Dictionary tree, its items and observers, and typed values.
#include "core/dictionary.h"

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core.h"
#include "core/dictionary-internal.h"
#include "core/str.h"
#include "tests/support/child.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/temp_home.h"

namespace {

// prefix followed by n, built in steps: GCC 12 warns wrongly (-Wrestrict)
// on "literal" + std::to_string(n) in optimised builds.
std::string Numbered(const char *prefix, int n) {
  std::string text(prefix);
  text += std::to_string(n);
  return text;
}

// Records every observer call as one line: "<name> <event> <path> ...".
struct Recorder {
  // Starts each logged line, so that several recorders can share one log and a test can still see
  // which observer spoke and in what order.
  std::string name;
  // Borrowed, not owned. A tree released with its remove observer still set reports its last
  // removals here, so the vector and the recorder must outlive that use of the tree.
  std::vector<std::string> *log;
};

// The level passed in is the one the observer is set on, and the item is the one in that level on
// the way to the removed item, which need not be the removed item itself. When z goes from b.y, an
// observer at the root logs "remove b.y.z own=b": the path names the removed item from the
// observing level down, and own names that level's item.
void OnRemove(Dictionary *level, DictionaryItem *item, void *user, const char *path) {
  Recorder *r = static_cast<Recorder *>(user);
  r->log->push_back(r->name + " remove " + path + " own=" + TestDict_KeyOf(level, item));
}

// A null old key stands for two things that the log shows alike as "(null)": the item had no key
// before, or it is a list element that moved to another position. The path holds the new key or
// the new position.
void OnKey(Dictionary *level, DictionaryItem *item, void *user, const char *path,
           const char *old_key) {
  Recorder *r = static_cast<Recorder *>(user);
  r->log->push_back(r->name + " key " + path + " old=" + (old_key ? old_key : "(null)") +
                    " own=" + TestDict_KeyOf(level, item));
}

// The old text is taken by its length, not up to a NUL, so the log shows the stored bytes. A null
// old text means that the item held no text before the change; that prints as "(null)", which
// differs from an empty old text.
void OnValue(Dictionary *, DictionaryItem *, void *user, const char *path, const char *old_text,
             int32_t old_length) {
  Recorder *r = static_cast<Recorder *>(user);
  std::string old = old_text ? std::string(old_text, static_cast<size_t>(old_length)) : "(null)";
  r->log->push_back(r->name + " value " + path + " old=" + old);
}

// Keeps the messages of one tree in the order they came. Its address is the user pointer of the
// print hook, so it must live as long as the hook can be called.
struct PrintCapture {
  std::vector<std::string> lines;
};

// Matches the print hook's variadic signature and formats on the spot, because the arguments are
// readable only during the call. The text is then copied into the vector, so the captured lines
// don't depend on the local buffer.
void CapturePrint(void *user, const char *format, ...) {
  char buffer[8192];
  va_list args;
  va_start(args, format);
  String_FormatV(buffer, sizeof(buffer), format, args);
  va_end(args);
  static_cast<PrintCapture *>(user)->lines.push_back(buffer);
}

// ---- Roots, options and structure -------------------------------------------------

TEST(DictionaryTree, NewRootIsEmptyWithDefaultOptions) {
  Dictionary *dict = Dictionary_Create();
  EXPECT_EQ(Dictionary_GetCount(dict), 0);
  EXPECT_TRUE(Dictionary_IsCaseSensitive(dict));
  EXPECT_TRUE(Dictionary_GetHashPrefixMode(dict));
  EXPECT_TRUE(Dictionary_AllowsDuplicates(dict));
  EXPECT_EQ(dict->table, Dictionary_GetInterface());
  // The out parameters below start as values that are not null. The null checks after each failed
  // call then prove that the getter wrote its result on failure; with null as a start, a getter
  // that left it alone would pass too.
  DictionaryItem *item = reinterpret_cast<DictionaryItem *>(1);
  EXPECT_FALSE(Dictionary_GetFirstItem(dict, &item));
  EXPECT_EQ(item, nullptr);
  Dictionary *parent = dict;
  EXPECT_FALSE(Dictionary_GetParent(dict, &parent, nullptr));
  EXPECT_EQ(parent, nullptr);
  void *user = dict;
  Dictionary_RemoveObserverFn remove_fn = OnRemove;
  Dictionary_KeyObserverFn key_fn = OnKey;
  Dictionary_ValueObserverFn value_fn = OnValue;
  EXPECT_FALSE(Dictionary_GetRemoveObserver(dict, &user, &remove_fn));
  EXPECT_FALSE(Dictionary_GetKeyObserver(dict, &user, &key_fn));
  EXPECT_FALSE(Dictionary_GetValueObserver(dict, &user, &value_fn));
  EXPECT_EQ(remove_fn, nullptr);
  EXPECT_EQ(key_fn, nullptr);
  EXPECT_EQ(value_fn, nullptr);
  // Release gives back the number of references left and sets the caller's pointer to null, so 0
  // here says that this was the last one.
  EXPECT_EQ(Dictionary_Release(&dict), 0);
  EXPECT_EQ(dict, nullptr);
}

// AddRef hands back the same pointer with the count at two. The first Release therefore returns 1,
// nulls only the variable it was given and removes nothing, which the empty log shows. The second
// returns 0 and reports the four items through the observer, which is still set while the tree is
// torn down.
TEST(DictionaryTree, ReleaseCountsReferencesAndLastOneClearsTheTree) {
  Dictionary *dict = TestDict_Parse("{a: 1, b: {x: 1, y: 2}}");
  std::vector<std::string> log;
  Recorder r{"root", &log};
  Dictionary_SetRemoveObserver(dict, &r, OnRemove);
  Dictionary *second = Dictionary_AddRef(dict);
  EXPECT_EQ(second, dict);
  EXPECT_EQ(Dictionary_Release(&second), 1);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(Dictionary_Release(&dict), 0);
  EXPECT_EQ(dict, nullptr);
  // Children before their item, each level from its last item to its first.
  EXPECT_EQ(log, (std::vector<std::string>{"root remove b.y own=b", "root remove b.x own=b",
                                           "root remove b own=b", "root remove a own=a"}));
}

// A level copies its parent's options and name when it is made. The child here starts without case
// and without duplicates because the root had both switched off first. Turning case back on at the
// root afterwards leaves the child as it was, so options have to be set before levels are added,
// or set on each level.
TEST(DictionaryTree, ChildLevelTakesParentOptionsAtCreationOnly) {
  TestRoot root;
  Dictionary_SetCaseSensitive(root, false);
  Dictionary_SetAllowDuplicates(root, false);
  Dictionary_SetName(root, "config");
  Dictionary *child = nullptr;
  Dictionary_AddDictionary(root, "c", &child, nullptr);
  EXPECT_FALSE(Dictionary_IsCaseSensitive(child));
  EXPECT_FALSE(Dictionary_AllowsDuplicates(child));
  EXPECT_TRUE(Dictionary_GetHashPrefixMode(child));
  EXPECT_STREQ(child->info.sub_name, "config");
  EXPECT_EQ(child->table, Dictionary_GetInterface());
  Dictionary_SetCaseSensitive(root, true);
  EXPECT_FALSE(Dictionary_IsCaseSensitive(child));
  Dictionary *parent = nullptr;
  DictionaryItem *parent_item = nullptr;
  EXPECT_TRUE(Dictionary_GetParent(child, &parent, &parent_item));
  EXPECT_EQ(parent, root.dict);
  // The parent item is the item of the parent level that holds this child, here the one keyed "c",
  // not the first item inside the child.
  EXPECT_EQ(parent_item, TestDict_Item(root, "c"));
}

TEST(DictionaryTree, KindNames) {
  const char *names[] = {"Unknown", "Null",   "Boolean", "Int64",
                         "Float64", "String", "List",    "Dictionary"};
  for (int32_t kind = 0; kind < 8; kind++) EXPECT_STREQ(Dictionary_KindName(kind), names[kind]);
  // Numbers on both sides of the kinds 0 to 7 read as "Unknown" instead of reaching past the
  // names.
  EXPECT_STREQ(Dictionary_KindName(-1), "Unknown");
  EXPECT_STREQ(Dictionary_KindName(8), "Unknown");
}

// A null "after" puts the new item first; otherwise it goes right behind the given one. From {b,d}
// the steps give a,b,d, then a,b,c,d, then a,b,c,d,e. The last insert also has to move the level's
// last pointer, which is why the end of the list is checked from both directions below.
TEST(DictionaryTree, InsertLinksAtTheFrontOrAfterAnItem) {
  TestRoot root("{b: 2, d: 4}");
  DictionaryItem *item = nullptr;
  ASSERT_TRUE(Dictionary_InsertItem(root, nullptr, "a", &item));
  // A new item has the Unknown kind, and storing a number doesn't change the kind, so the kind is
  // set first. The item "e" below gets neither kind nor value and is described as "?".
  Dictionary_ItemSetKind(root, item, DICTIONARY_KIND_INT64);
  Dictionary_ItemSetInt64(root, item, 1);
  ASSERT_TRUE(Dictionary_InsertItem(root, TestDict_Item(root, "b"), "c", &item));
  Dictionary_ItemSetKind(root, item, DICTIONARY_KIND_NULL);
  ASSERT_TRUE(Dictionary_InsertItem(root, TestDict_Item(root, "d"), "e", &item));
  EXPECT_EQ(TestDict_Describe(root), "{a:1,b:2,c:null,d:4,e:?}");
  EXPECT_EQ(Dictionary_GetCount(root), 5);
  DictionaryItem *last = nullptr;
  Dictionary_GetLastItem(root, &last);
  EXPECT_EQ(last, item);
  int32_t index = -1;
  EXPECT_TRUE(Dictionary_ItemGetIndex(root, item, &index));
  EXPECT_EQ(index, 4);
  DictionaryItem *previous = nullptr;
  EXPECT_TRUE(Dictionary_ItemGetPrevious(root, item, &previous));
  EXPECT_EQ(previous, TestDict_Item(root, "d"));
  // Starts as the item itself, so the null seen afterwards must have been written by the call that
  // found no next item.
  DictionaryItem *next = item;
  EXPECT_FALSE(Dictionary_ItemGetNext(root, item, &next));
  EXPECT_EQ(next, nullptr);
}

// The three keys are the first, a middle and the last item, the places where unlinking touches
// different pointers: the level's first, two neighbours, or the level's last. Two items are left
// each time, so the new first must have nothing before it, the new last nothing after it, and
// first->next must be the last.
TEST(DictionaryTree, RemoveUnlinksFromEveryPosition) {
  struct Case {
    const char *key;
    const char *after;
  } cases[] = {{"a", "{b:2,c:3}"}, {"b", "{a:1,c:3}"}, {"c", "{a:1,b:2}"}};
  for (const Case &c : cases) {
    TestRoot root("{a: 1, b: 2, c: 3}");
    DictionaryItem *item = TestDict_Item(root, c.key);
    ASSERT_TRUE(Dictionary_RemoveItem(root, &item));
    // RemoveItem nulls the caller's pointer, which would otherwise name an item that is gone.
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(TestDict_Describe(root), c.after) << c.key;
    EXPECT_EQ(Dictionary_GetCount(root), 2);
    DictionaryItem *first = nullptr;
    DictionaryItem *last = nullptr;
    Dictionary_GetFirstItem(root, &first);
    Dictionary_GetLastItem(root, &last);
    EXPECT_EQ(first->previous, nullptr);
    EXPECT_EQ(last->next, nullptr);
    EXPECT_EQ(first->next, last);
  }
  // Clearing takes nested levels along and leaves both ends of the root's list null, as in a new
  // root.
  TestRoot root("{a: {b: {c: 1}}}");
  Dictionary_Clear(root);
  EXPECT_EQ(Dictionary_GetCount(root), 0);
  EXPECT_EQ(root.dict->first, nullptr);
  EXPECT_EQ(root.dict->last, nullptr);
}

TEST(DictionaryTree, HashPrefixModeStoresAndFindsKeys) {
  // With the mode on, one leading '#' or '.' is taken off the key and remembered as the flag, both
  // when storing and when looking up. "##name" is thus kept as "#name": looking up "##name" strips
  // one character and matches, while "name" doesn't. "#" alone becomes the empty key. With the
  // mode off the prefix is part of the key, so "name" no longer finds "#name".
  struct Case {
    bool mode;
    const char *stored;
    const char *key_kept;
    bool hash_flag;
    const char *lookup;
    bool found;
  } cases[] = {
      {true, "#name", "name", true, "#name", true},
      {true, "#name", "name", true, ".name", true},
      {true, "#name", "name", true, "name", true},
      {true, ".name", "name", true, "name", true},
      {true, "name", "name", false, "#name", true},
      {true, "##name", "#name", true, "##name", true},
      {true, "##name", "#name", true, "name", false},
      {true, "#", "", true, "#", true},
      {false, "#name", "#name", false, "#name", true},
      {false, "#name", "#name", false, "name", false},
      {false, ".name", ".name", false, ".name", true},
  };
  for (const Case &c : cases) {
    TestRoot root;
    Dictionary_SetHashPrefixMode(root, c.mode);
    DictionaryItem *item = nullptr;
    Dictionary_AddItem(root, c.stored, &item);
    const char *key = nullptr;
    ASSERT_TRUE(Dictionary_ItemGetKey(root, item, &key));
    EXPECT_STREQ(key, c.key_kept) << c.stored;
    EXPECT_EQ(Dictionary_ItemGetHashFlag(root, item), c.hash_flag) << c.stored;
    // Identity with the added item decides, not merely that something was found.
    EXPECT_EQ(TestDict_Item(root, c.lookup) == item, c.found) << c.stored << " by " << c.lookup;
  }
}

TEST(DictionaryTree, HashFlagReadsFalseWhileTheModeIsOff) {
  TestRoot root;
  DictionaryItem *item = nullptr;
  Dictionary_AddItem(root, "#x", &item);
  EXPECT_TRUE(Dictionary_ItemGetHashFlag(root, item));
  // The item isn't touched here: the level's option alone makes its flag read as false.
  Dictionary_SetHashPrefixMode(root, false);
  EXPECT_FALSE(Dictionary_ItemGetHashFlag(root, item));
  Dictionary_SetHashPrefixMode(root, true);
  Dictionary_ItemSetHashFlag(root, item, false);
  EXPECT_FALSE(Dictionary_ItemGetHashFlag(root, item));
  // A key stored again without the prefix clears the flag.
  Dictionary_ItemSetHashFlag(root, item, true);
  Dictionary_ItemSetKey(root, item, "y");
  EXPECT_FALSE(Dictionary_ItemGetHashFlag(root, item));
}

TEST(DictionaryTree, LongKeyIsCutWithOneMessageThroughThePrintHook) {
  TestRoot root;
  PrintCapture capture;
  Dictionary_SetPrintCallback(root, &capture, CapturePrint);
  // 200 bytes against a limit of 127: the key is stored as its first 127 bytes and the caller gets
  // an item all the same. The message quotes the whole key and both numbers, so the cut can be
  // traced to its source.
  std::string key(200, 'k');
  DictionaryItem *item = nullptr;
  Dictionary_AddItem(root, key.c_str(), &item);
  const char *stored = nullptr;
  Dictionary_ItemGetKey(root, item, &stored);
  EXPECT_EQ(std::string(stored), std::string(127, 'k'));
  ASSERT_EQ(capture.lines.size(), 1u);
  EXPECT_NE(capture.lines[0].find("Key exceeds maximum length " + key + " (200 > 127)"),
            std::string::npos)
      << capture.lines[0];
  // A key of exactly 127 bytes is kept whole and says nothing.
  Dictionary_ItemSetKey(root, item, std::string(127, 'z').c_str());
  EXPECT_EQ(capture.lines.size(), 1u);
  // SetKeyN takes only the given bytes.
  Dictionary_ItemSetKeyN(root, item, "abcdef", 3);
  Dictionary_ItemGetKey(root, item, &stored);
  EXPECT_STREQ(stored, "abc");
}

TEST(DictionaryTree, KeyCopyRefusesABufferTooSmall) {
  TestRoot root("{name: 1, [0]}");
  char buffer[8] = "xxxxxxx";
  // "name" takes four bytes and a NUL, so a size of 5 just fits. A size of 4 is refused and the
  // buffer emptied: a cut key could be mistaken for a different one.
  EXPECT_TRUE(Dictionary_ItemGetKeyCopy(root, TestDict_Item(root, "name"), buffer, 5));
  EXPECT_STREQ(buffer, "name");
  EXPECT_FALSE(Dictionary_ItemGetKeyCopy(root, TestDict_Item(root, "name"), buffer, 4));
  EXPECT_STREQ(buffer, "");
  DictionaryItem *unnamed = nullptr;
  Dictionary_GetLastItem(root, &unnamed);
  // The last item has no key. The buffer is filled again first, so that the empty string
  // afterwards shows that a failed copy clears it here too.
  strcpy(buffer, "x");
  EXPECT_FALSE(Dictionary_ItemGetKeyCopy(root, unnamed, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  // Removing a key leaves the item unnamed.
  Dictionary_ItemSetKey(root, TestDict_Item(root, "name"), nullptr);
  EXPECT_EQ(TestDict_Item(root, "name"), nullptr);
}

// With duplicates allowed, both adds make an item and a plain look-up gives the first in list
// order. Giving the second item as the start finds that item itself, so the search includes its
// starting point. Switching the option off leaves the two existing items in place; it only governs
// what is added later, so the count stays at 2.
TEST(DictionaryTree, DuplicateKeysOption) {
  TestRoot root;
  DictionaryItem *first = nullptr;
  DictionaryItem *second = nullptr;
  EXPECT_TRUE(Dictionary_AddItem(root, "a", &first));
  EXPECT_TRUE(Dictionary_AddItem(root, "a", &second));
  EXPECT_NE(first, second);
  EXPECT_EQ(TestDict_Item(root, "a"), first);
  DictionaryItem *found = nullptr;
  EXPECT_TRUE(Dictionary_FindItem(root, "a", second, &found));
  EXPECT_EQ(found, second);

  Dictionary_SetAllowDuplicates(root, false);
  DictionaryItem *again = nullptr;
  // With duplicates off, AddItem answers a taken key with success and the existing item, while
  // InsertItem below answers it with false. A caller that needs a new item at a given place has to
  // check the result of InsertItem.
  EXPECT_TRUE(Dictionary_AddItem(root, "a", &again));
  EXPECT_EQ(again, first);
  EXPECT_FALSE(Dictionary_InsertItem(root, nullptr, "a", &again));
  EXPECT_EQ(again, first);
  EXPECT_EQ(Dictionary_GetCount(root), 2);
  // Adders reuse and change the existing item.
  Dictionary_AddString(root, "a", "changed", &again);
  EXPECT_EQ(again, first);
  const char *text = nullptr;
  EXPECT_TRUE(Dictionary_GetString(root, "a", &text));
  EXPECT_STREQ(text, "changed");
  // Unnamed items are never duplicates.
  EXPECT_TRUE(Dictionary_AddItem(root, nullptr, &again));
  EXPECT_EQ(Dictionary_GetCount(root), 3);
}

// A key in brackets is tried as a key first and then as a position counted from the start item.
// The number is read like a C literal: "[0x1]" and "[01]" are 1, a leading space is skipped, and
// "[abc]", without digits, counts as 0 and finds x. Negative positions and numbers too large find
// nothing.
TEST(DictionaryTree, FindItemByKeyPositionAndCase) {
  TestRoot root("{x: 1, y: 2, z: 3, \"[5]\": 6, w: 7}");
  struct Case {
    // The key or the position to look for. From the start y, "[1]" means the item after y and so
    // finds z, and "x" finds nothing, since the search runs forward and x lies before y.
    const char *key;
    bool case_sensitive;
    const char *start;
    const char *expect; // key of the item found, NULL for none
  } cases[] = {
      {"y", true, nullptr, "y"},
      {"Y", true, nullptr, nullptr},
      {"Y", false, nullptr, "y"},
      {"[2]", true, nullptr, "z"},
      {"[0x1]", true, nullptr, "y"},
      {"[01]", true, nullptr, "y"},
      {"[abc]", true, nullptr, "x"},
      {"[ 2]", true, nullptr, "z"},
      {"[4]", true, nullptr, "w"},
      {"[5]", true, nullptr, "[5]"}, // its own key before position 5 is reached
      {"[6]", true, nullptr, nullptr}, // past the end, and no item carries that key
      {"[-1]", true, nullptr, nullptr},
      {"[99999999999999999999]", true, nullptr, nullptr},
      {"[1]", true, "y", "z"},
      {"x", true, "y", nullptr},
      {"#x", true, nullptr, "x"},
      {"missing", true, nullptr, nullptr},
      {"", true, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    // The option is switched on a level that already has its items and must count for the very
    // next look-up. The start item is then looked up by its exact key, so it is found with either
    // setting.
    Dictionary_SetCaseSensitive(root, c.case_sensitive);
    // A start value that is neither null nor an item, so that the null check for a miss proves a
    // write.
    DictionaryItem *found = reinterpret_cast<DictionaryItem *>(1);
    bool ok = Dictionary_FindItem(root, c.key, c.start ? TestDict_Item(root, c.start) : nullptr, &found);
    EXPECT_EQ(ok, c.expect != nullptr) << c.key;
    if (c.expect == nullptr) {
      EXPECT_EQ(found, nullptr) << c.key;
    } else if (ok) {
      EXPECT_EQ(TestDict_KeyOf(root, found), c.expect) << c.key;
    }
  }
  // Position 0 exists only if the level has an item, so an empty level gives a miss.
  TestRoot empty;
  DictionaryItem *found = nullptr;
  EXPECT_FALSE(Dictionary_FindItem(empty, "[0]", nullptr, &found));
}

// Without a start, 0 is the first item and -1 the last; with a start, the index is an offset from
// that item, so 1 from b is c and -1 from b is a. Walking off either end is a miss. INT32_MIN is
// in the table because it has no positive counterpart in 32 bits, so an index can't simply be
// negated.
TEST(DictionaryTree, GetItemAtIndexCountsFromEitherEnd) {
  TestRoot root("{a: 1, b: 2, c: 3}");
  struct Case {
    int32_t index;
    const char *start;
    const char *expect;
  } cases[] = {
      {0, nullptr, "a"},  {2, nullptr, "c"},    {3, nullptr, nullptr}, {-1, nullptr, "c"},
      {-3, nullptr, "a"}, {-4, nullptr, nullptr}, {1, "b", "c"},       {2, "b", nullptr},
      {-1, "b", "a"},     {-1, "a", nullptr},   {INT32_MAX, nullptr, nullptr},
      {INT32_MIN, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    DictionaryItem *found = nullptr;
    bool ok = Dictionary_GetItemAtIndex(root, c.index, c.start ? TestDict_Item(root, c.start) : nullptr,
                                        &found);
    EXPECT_EQ(ok, c.expect != nullptr) << c.index;
    if (ok && c.expect) {
      EXPECT_EQ(TestDict_KeyOf(root, found), c.expect) << c.index;
    }
  }
}

TEST(DictionaryTree, GetOrAddItemAtIndexGrowsTheLevel) {
  TestRoot root;
  DictionaryItem *item = nullptr;
  // Index 2 in an empty level adds unnamed items until the index exists, three in all, and returns
  // the last of them.
  EXPECT_TRUE(Dictionary_GetOrAddItemAtIndex(root, 2, &item));
  EXPECT_EQ(Dictionary_GetCount(root), 3);
  DictionaryItem *last = nullptr;
  Dictionary_GetLastItem(root, &last);
  EXPECT_EQ(item, last);
  EXPECT_TRUE(Dictionary_GetOrAddItemAtIndex(root, 0, &item));
  EXPECT_EQ(Dictionary_GetCount(root), 3);
  EXPECT_TRUE(Dictionary_GetOrAddItemAtIndex(root, -1, &item));
  EXPECT_EQ(item, last);
  // Growth happens only at the end. With three items, -3 would be the first, so -4 lies before it
  // and is refused: the item is nulled and the count stays at 3.
  EXPECT_FALSE(Dictionary_GetOrAddItemAtIndex(root, -4, &item));
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(Dictionary_GetCount(root), 3);
}

// The level ignores case for keys, yet values are compared byte by byte: "abc" passes over "Abc"
// in a and finds e. The length bounds the text sought, so "abcd" with length 3 is "abc". A stored
// text has to match as a whole, so "1" doesn't find "12", nor does it look inside the list f. An
// empty text finds nothing.
TEST(DictionaryTree, FindItemByValueComparesTheTextExactly) {
  TestRoot root("{a: \"Abc\", b: null, c: true, d: 12, e: \"abc\", f: [1]}");
  Dictionary_SetCaseSensitive(root, false);
  struct Case {
    const char *data;
    int32_t length;
    const char *expect;
  } cases[] = {
      {"abc", 3, "e"}, {"Abc", 3, "a"}, {"null", 4, "b"},  {"true", 4, "c"},
      {"12", 2, "d"},  {"1", 1, nullptr}, {"abcd", 3, "e"}, {"", 0, nullptr},
  };
  for (const Case &c : cases) {
    DictionaryItem *found = nullptr;
    bool ok = Dictionary_FindItemByValue(root, c.data, c.length, nullptr, &found);
    EXPECT_EQ(ok, c.expect != nullptr) << c.data;
    if (ok && c.expect) {
      EXPECT_EQ(TestDict_KeyOf(root, found), c.expect) << c.data;
    }
  }
  DictionaryItem *found = nullptr;
  // The search starts at b, so the match in a, which lies before it, isn't seen.
  EXPECT_FALSE(Dictionary_FindItemByValue(root, "Abc", 3, TestDict_Item(root, "b"), &found));
  EXPECT_TRUE(Dictionary_HasValue(root, "12"));
  EXPECT_FALSE(Dictionary_HasValue(root, "ABC"));
  // Removes the item whose value reads as the text, here the Boolean c. The same call fails the
  // second time because no other item reads as "true".
  EXPECT_TRUE(Dictionary_RemoveValue(root, "true"));
  EXPECT_FALSE(Dictionary_HasKey(root, "c"));
  EXPECT_FALSE(Dictionary_RemoveValue(root, "true"));
}

// Keyed items are joined with dots and unnamed ones written as their position in brackets. c sits
// in the second element of b, so its path from the root is "a.b[1].c" and from its own level just
// "c". A null ancestor means the root.
TEST(DictionaryTree, GetItemPathRelativeToEachAncestor) {
  TestRoot root("{a: {b: [x, {c: 1}]}}");
  Dictionary *a = TestDict_Child(root, "a");
  Dictionary *b = TestDict_Child(a, "b");
  Dictionary *element = nullptr;
  Dictionary_GetDictionaryAtIndex(b, 1, &element);
  DictionaryItem *c = TestDict_Item(element, "c");
  DictionaryItem *x = nullptr;
  Dictionary_GetFirstItem(b, &x);
  struct Case {
    DictionaryItem *item;
    Dictionary *level;
    Dictionary *ancestor;
    // False when the ancestor isn't on the way from the item up to the root. The last row asks for
    // x relative to the level beside it: the call fails, yet the buffer holds the full path from
    // the root, "a.b[0]".
    bool ok;
    const char *path;
  } cases[] = {
      {c, element, nullptr, true, "a.b[1].c"}, {c, element, root.dict, true, "a.b[1].c"},
      {c, element, a, true, "b[1].c"},         {c, element, b, true, "[1].c"},
      {c, element, element, true, "c"},        {x, b, nullptr, true, "a.b[0]"},
      {x, b, b, true, "[0]"},                  {x, b, element, false, "a.b[0]"},
  };
  for (const Case &k : cases) {
    char buffer[64];
    EXPECT_EQ(Dictionary_GetItemPath(k.level, k.item, k.ancestor, buffer, sizeof(buffer)), k.ok)
        << k.path;
    EXPECT_STREQ(buffer, k.path);
  }
  // The path "a.b[1].c" needs nine bytes with its NUL and the buffer has six. It is refused and
  // emptied, not cut, since a cut path would name another item.
  char small[6] = "xxxxx";
  EXPECT_FALSE(Dictionary_GetItemPath(element, c, nullptr, small, sizeof(small)));
  EXPECT_STREQ(small, "");
}

TEST(DictionaryTree, KindChangesDropValuesAndChildren) {
  std::vector<std::string> log;
  // Both recorders write to one log, so an empty log means that neither a removal nor a value
  // change was announced.
  Recorder remove{"root", &log};
  Recorder value{"root", &log};
  TestRoot root("{l: [1, 2], s: \"text\"}");
  Dictionary_SetRemoveObserver(root, &remove, OnRemove);
  Dictionary_SetValueObserver(root, &value, OnValue);
  DictionaryItem *l = TestDict_Item(root, "l");
  Dictionary *before = TestDict_Child(root, "l");
  // The same kind changes nothing.
  EXPECT_TRUE(Dictionary_ItemSetKind(root, l, DICTIONARY_KIND_LIST));
  EXPECT_EQ(TestDict_Child(root, "l"), before);
  EXPECT_TRUE(log.empty());
  // List to Dictionary: the children go (the remove observers hear it).
  EXPECT_TRUE(Dictionary_ItemSetKind(root, l, DICTIONARY_KIND_DICTIONARY));
  EXPECT_EQ(log, (std::vector<std::string>{"root remove l[1] own=l", "root remove l[0] own=l"}));
  EXPECT_EQ(TestDict_Describe(root), "{l:{},s:\"text\"}");
  log.clear();
  // A value is dropped silently; the hash flag and boolean bit stay.
  DictionaryItem *s = TestDict_Item(root, "s");
  Dictionary_ItemSetHashFlag(root, s, true);
  // The bit is set directly on a String, where no getter shows it. Once the item becomes a Boolean
  // below, it must still read as true, which proves that the kind changes in between kept the
  // flags.
  s->flags |= DICTIONARY_FLAG_BOOLEAN;
  EXPECT_TRUE(Dictionary_ItemSetKind(root, s, DICTIONARY_KIND_INT64));
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(Dictionary_ItemGetText(root, s, nullptr, nullptr));
  EXPECT_TRUE(Dictionary_ItemGetHashFlag(root, s));
  // Turning the item into a Boolean makes the kept bit its value.
  Dictionary_ItemSetKind(root, s, DICTIONARY_KIND_BOOLEAN);
  bool flag = false;
  EXPECT_TRUE(Dictionary_ItemGetBoolean(root, s, &flag));
  EXPECT_TRUE(flag);
  // Kinds outside the table are refused.
  EXPECT_FALSE(Dictionary_ItemSetKind(root, s, 8));
  EXPECT_EQ(Dictionary_ItemGetKind(root, s), DICTIONARY_KIND_BOOLEAN);
  // The call reports success but the item stays a Boolean: it doesn't do what ItemSetKind with the
  // Null kind would do.
  EXPECT_TRUE(Dictionary_ItemSetNull(root, s));
  EXPECT_FALSE(Dictionary_ItemIsNull(root, s));
  EXPECT_TRUE(Dictionary_ItemIsContainer(root, l));
  EXPECT_TRUE(Dictionary_ItemIsKind(root, l, DICTIONARY_KIND_DICTIONARY));
}

// An item made with its key, kind and text in one call is the item that
// AppendItem, ItemSetKind and ItemSetValue make, observers and messages
// included, in an observed tree (the steps one by one) and in an unobserved
// one (one block). Then its parts change and go like parts of their own.
TEST(DictionaryTree, AppendItemWithMatchesTheLongWay) {
  const std::string long_text(5000, 'x');
  // The '#' is taken off and leaves 140 bytes, more than the 127 a key can hold. This case
  // therefore sets the hash flag, cuts the key and prints a message all at once.
  const std::string long_key = "#" + std::string(140, 'k');
  struct Case {
    const char *name;
    const char *key;
    int32_t kind;
    const char *text;
    int32_t length;
  } cases[] = {
      {"string", "name", DICTIONARY_KIND_STRING, "value", 5},
      {"hashed key", "#id", DICTIONARY_KIND_INT64, "42", 2},
      {"cut key", long_key.c_str(), DICTIONARY_KIND_STRING, "v", 1},
      {"no key", nullptr, DICTIONARY_KIND_FLOAT64, "1.5", 3},
      {"long text", "big", DICTIONARY_KIND_STRING, long_text.c_str(), 5000},
      {"empty text", "e", DICTIONARY_KIND_STRING, "", 0},
      {"text of a Null", "n", DICTIONARY_KIND_NULL, "null", 4},
      {"boolean", "b", DICTIONARY_KIND_BOOLEAN, "True", 4},
      {"unknown kind", "u", DICTIONARY_KIND_UNKNOWN, "raw", 3},
      {"list", "l", DICTIONARY_KIND_LIST, nullptr, 0},
      {"dictionary", "d", DICTIONARY_KIND_DICTIONARY, nullptr, 0},
  };
  for (bool observed : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (observed ? " observed" : " unobserved"));
      std::vector<std::string> logs[2];
      // Both recorders carry the same name, so that the two logs can be compared line by line.
      Recorder recorders[2] = {{"root", &logs[0]}, {"root", &logs[1]}};
      // Each root starts with one item, so the item under test is at position 1. The look-up for
      // the case without a key relies on this.
      TestRoot roots[2] = {TestRoot("{first: 1}"), TestRoot("{first: 1}")};
      DictionaryItem *items[2] = {nullptr, nullptr};
      PrintCapture prints[2];
      for (int way = 0; way < 2; way++) {
        Dictionary *root = roots[way];
        Dictionary_SetPrintCallback(root, &prints[way], CapturePrint);
        // Observers go on before the item is made, so its key and value are announced by both ways
        // and the logs can show a difference in number, order or wording.
        if (observed) {
          Dictionary_SetRemoveObserver(root, &recorders[way], OnRemove);
          Dictionary_SetKeyObserver(root, &recorders[way], OnKey);
          Dictionary_SetValueObserver(root, &recorders[way], OnValue);
        }
        if (way == 0) {
          ASSERT_TRUE(Dictionary_AppendItem(root, c.key, &items[0]));
          Dictionary_ItemSetKind(root, items[0], c.kind);
          // The one-call way gets the length as it is, while the long way leaves the value step
          // out for length 0. Equal results show that a zero length stores nothing and announces
          // nothing.
          if (c.length > 0) Dictionary_ItemSetValue(root, items[0], c.text, c.length);
        } else {
          ASSERT_TRUE(
              Dictionary_AppendItemWith(root, c.key, c.kind, c.text, c.length, &items[1]));
        }
      }
      EXPECT_EQ(logs[1], logs[0]);
      // The messages, without the instance ids of the two roots.
      for (PrintCapture &print : prints)
        for (std::string &line : print.lines) line = line.substr(line.find(" - "));
      EXPECT_EQ(prints[1].lines, prints[0].lines);
      EXPECT_EQ(TestDict_Describe(roots[1]), TestDict_Describe(roots[0]));
      EXPECT_EQ(Dictionary_ItemGetHashFlag(roots[1], items[1]),
                Dictionary_ItemGetHashFlag(roots[0], items[0]));
      EXPECT_EQ(items[1]->value_length, items[0]->value_length);
      EXPECT_EQ(items[1]->child != nullptr, items[0]->child != nullptr);
      // An item without a key is looked up by position instead: "[1]", right behind the item
      // "first".
      const char *found_key = items[1]->key != nullptr ? items[1]->key : "[1]";
      DictionaryItem *found = nullptr;
      EXPECT_TRUE(Dictionary_FindItem(roots[1], found_key, nullptr, &found));
      EXPECT_EQ(found, items[1]);
      // Then every part changes, the kind twice, and the item goes.
      for (int way = 0; way < 2; way++) {
        Dictionary *root = roots[way];
        DictionaryItem *item = items[way];
        // A container gets a text item and a list with a number in it, so that the later kind
        // change has two levels of children to drop in both trees. The pointer named inner moves
        // on to the list before the number is added to it.
        if (item->child != nullptr) {
          DictionaryItem *inner = nullptr;
          Dictionary_AppendItemWith(item->child, "in", DICTIONARY_KIND_STRING, "t", 1, &inner);
          Dictionary_AppendItemWith(item->child, "box", DICTIONARY_KIND_LIST, nullptr, 0, &inner);
          Dictionary_AppendItemWith(inner->child, nullptr, DICTIONARY_KIND_INT64, "5", 1, &inner);
        }
        Dictionary_ItemSetKey(root, item, "renamed");
        // From here on the item's first key and text are replaced. For an item made in one block
        // these parts lie inside that block, so replacing and finally removing it must not treat
        // them as blocks of their own.
        Dictionary_ItemSetValue(root, item, "changed", 7);
        Dictionary_ItemSetKind(root, item, DICTIONARY_KIND_STRING);
        Dictionary_ItemSetValue(root, item, "again", 5);
        Dictionary_ItemSetKind(root, item, DICTIONARY_KIND_LIST);
        Dictionary_AddNull(item->child, nullptr, nullptr);
        // The null is written to the local copy; items[way] still holds the old address after this
        // and must not be followed.
        Dictionary_RemoveItem(root, &item);
      }
      EXPECT_EQ(logs[1], logs[0]);
      EXPECT_EQ(TestDict_Describe(roots[1]), TestDict_Describe(roots[0]));
    }
  }
}

// A reader's key and text are copied in pieces sized by their length: every
// length across those pieces keeps exactly its bytes, taken from a buffer
// that goes on after them (no NUL ends them there), and ends in a NUL.
TEST(DictionaryTree, AppendedKeysAndTextsOfEveryLengthKeepTheirBytes) {
  std::string source;
  // Ninety different printable characters in turn, so a copy that is shifted or takes a byte from
  // beside the range differs from what is expected.
  for (int i = 0; i < 200; i++) source += static_cast<char>('!' + i % 90);
  Dictionary *root = Dictionary_Create();
  for (bool reader : {true, false}) {
    for (int32_t n = 0; n <= 80; n++) {
      SCOPED_TRACE(Numbered(reader ? "reader, length " : "length ", n));
      // A key starting after the hash prefix characters, so none is stripped.
      const char *key = source.data() + 7;
      // The start moves back by 0 to 4 bytes as the length grows, which varies the distance of the
      // source from a word boundary. The furthest read ends at 101 + 80, inside the 200 bytes.
      const char *text = source.data() + 101 - n % 5;
      std::string key_copy(key, static_cast<size_t>(n));
      DictionaryItem *item = nullptr;
      // The reader's call takes the key with its length, straight from the longer buffer. The
      // other call takes a key that ends in a NUL, so it gets the separate copy.
      if (reader) {
        ASSERT_TRUE(Dictionary_AppendItemWithKey(root, key, static_cast<size_t>(n),
                                                 DICTIONARY_KIND_STRING, text, n, &item));
      } else {
        ASSERT_TRUE(Dictionary_AppendItemWith(root, key_copy.c_str(), DICTIONARY_KIND_STRING,
                                              text, n, &item));
      }
      ASSERT_NE(item->key, nullptr);
      EXPECT_EQ(std::string(item->key), key_copy);
      // At length 0 the item still has a key, the empty one, as the check above asks. No text is
      // stored, so its bytes aren't looked at.
      if (n == 0) {
        EXPECT_EQ(item->value_length, 0);
        continue;
      }
      ASSERT_NE(item->value, nullptr);
      EXPECT_EQ(item->value_length, n);
      EXPECT_EQ(std::string(item->value, static_cast<size_t>(n)),
                std::string(text, static_cast<size_t>(n)));
      EXPECT_EQ(item->value[n], '\0');
    }
  }
  Dictionary_Release(&root);
}

// A level without duplicates hands back the item that has the key, given the
// new kind and text, as the long way does.
TEST(DictionaryTree, AppendItemWithReusesAKeyWithoutDuplicates) {
  TestRoot root("{a: \"old\", b: [1]}");
  Dictionary_SetAllowDuplicates(root, false);
  DictionaryItem *a = TestDict_Item(root, "a");
  DictionaryItem *item = nullptr;
  EXPECT_TRUE(Dictionary_AppendItemWith(root, "a", DICTIONARY_KIND_INT64, "7", 1, &item));
  // The very item that had the key comes back, now an Int64 reading 7. The next call turns the
  // List b into a Dictionary, and its element 1 goes with the old kind, so b is described as {}.
  EXPECT_EQ(item, a);
  EXPECT_TRUE(Dictionary_AppendItemWith(root, "b", DICTIONARY_KIND_DICTIONARY, nullptr, 0, &item));
  EXPECT_EQ(TestDict_Describe(root), "{a:7,b:{}}");
  // 8 is one past the last kind. The call fails and nulls the item.
  EXPECT_FALSE(Dictionary_AppendItemWith(root, "c", 8, "x", 1, &item));
  EXPECT_EQ(item, nullptr);
}

// A tree built of one-block items, with a large level indexed by key, goes
// away whole while a walk stands on a level deep inside it: the walk ends,
// the index forgets its items, and the emptied levels take new items.
TEST(DictionaryTree, ClearingAnUnobservedTreeEndsWalksAndIndexes) {
  TestRoot root("{}");
  DictionaryItem *item = nullptr;
  Dictionary_AppendItemWith(root, "big", DICTIONARY_KIND_DICTIONARY, nullptr, 0, &item);
  Dictionary *big = item->child;
  for (int i = 0; i < 100; i++) {
    std::string key = Numbered("k", i);
    Dictionary_AppendItemWith(big, key.c_str(), DICTIONARY_KIND_LIST, nullptr, 0, &item);
    Dictionary_AppendItemWith(item->child, nullptr, DICTIONARY_KIND_STRING, "v", 1, &item);
  }
  DictionaryItem *found = nullptr;
  // The first keyed look-up in a level of this size builds its index; the next line makes sure of
  // it, so that the clear really has an index to deal with.
  ASSERT_TRUE(Dictionary_FindItem(big, "k42", nullptr, &found));
  ASSERT_NE(big->key_index, nullptr);
  struct Clearing {
    Dictionary *root;
    int32_t calls;
  } clearing{root, 0};
  // Walks over the large level; the first call clears the whole tree.
  int32_t counted = Dictionary_ForEachItem(
      big, nullptr, &clearing, [](void *user, Dictionary *, DictionaryItem *) {
        auto *c = static_cast<Clearing *>(user);
        c->calls++;
        // Takes away the level being walked and the item just handed in. The callback still
        // returns true, asking for more, and the walk must notice by itself that there is nothing
        // left to step to.
        Dictionary_Clear(c->root);
        return true;
      });
  // One call and one counted item: the other 99 items of the level were not visited after the
  // clear.
  EXPECT_EQ(clearing.calls, 1);
  EXPECT_EQ(counted, 1);
  EXPECT_EQ(Dictionary_GetCount(root), 0);
  EXPECT_EQ(TestDict_Describe(root), "{}");
  // The root itself survives the clear and must be usable at once, by adding and by keyed look-up.
  Dictionary_AddString(root, "again", "x", nullptr);
  EXPECT_TRUE(Dictionary_FindItem(root, "again", nullptr, &found));
  EXPECT_EQ(TestDict_Describe(root), "{again:\"x\"}");
}

// Items appended by the readers' call share blocks of the tree's arena: far
// fewer blocks than items; a block goes once its last item is removed; a
// cleared tree reuses what it holds; and nothing is left when the tree goes.
// Removals while observers run (items held until the tree is quiet) and the
// single-item helpers (blocks of their own) mix with them. The tracked mode
// lists every block with its origin: there each item keeps its own.
void FillAsReader(Dictionary *root, int count) {
  for (int i = 0; i < count; i++) {
    std::string key = Numbered("key", i);
    std::string text = Numbered("value number ", i);
    // Every tenth item is a List with one number inside, so the blocks hold items of two levels.
    // Later checks rely on it: key3010 is a list reading [7], and key3001 is a text.
    int32_t kind = i % 10 == 0 ? DICTIONARY_KIND_LIST : DICTIONARY_KIND_STRING;
    DictionaryItem *item = nullptr;
    ASSERT_TRUE(Dictionary_AppendItemWithKey(root, key.c_str(), key.size(), kind, text.c_str(),
                                             static_cast<int32_t>(text.size()), &item));
    if (kind == DICTIONARY_KIND_LIST)
      Dictionary_AppendItemWithKey(item->child, nullptr, 0, DICTIONARY_KIND_INT64, "7", 1, &item);
  }
}

TEST(DictionaryTree, ReadersItemsShareArenaBlocksThatGoWithTheirLastItem) {
  constexpr int kItems = 6000;
  for (MemoryMode mode : {MEMORY_MODE_GUARDED, MEMORY_MODE_CRT, MEMORY_MODE_TRACKED}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(Memory_InitMode(mode));
    Dictionary *root = Dictionary_Create();
    FillAsReader(root, kItems);
    // Taken right after the first fill, this is the measure for the later checks: half of it after
    // half the items went, and about the same after clearing and filling again.
    const int64_t built = Memory_GetBlockCount();
    EXPECT_EQ(Dictionary_GetCount(root), kItems);
    // 6000 items at the root and 600 inside lists. In tracked mode each has a block of its own, so
    // there are more than 6000 blocks; in the other modes fewer than 300 may be in use.
    if (mode == MEMORY_MODE_TRACKED) EXPECT_GT(built, kItems);
    else EXPECT_LT(built, kItems / 20);

    // The first half removed one by one: the blocks that held only them go
    // (half of them, give or take the root's block and one shared by both
    // halves), and what is left reads as it was written.
    for (int i = 0; i < kItems / 2; i++) {
      // Taking the first item each time empties the blocks in the order they were filled. Keys
      // key0 to key2999 go, so key3001 and key3010 must still read as written.
      DictionaryItem *first = nullptr;
      ASSERT_TRUE(Dictionary_GetFirstItem(root, &first));
      ASSERT_TRUE(Dictionary_RemoveItem(root, &first));
    }
    EXPECT_LE(Memory_GetBlockCount(), built / 2 + 2);
    const char *text = nullptr;
    EXPECT_TRUE(Dictionary_GetString(root, "key3001", &text));
    EXPECT_STREQ(text, "value number 3001");
    Dictionary *list = nullptr;
    ASSERT_TRUE(Dictionary_GetList(root, "key3010", &list));
    EXPECT_EQ(TestDict_Describe(list), "[7]");

    // Removed while an observer runs: held until the tree is quiet, then freed.
    Dictionary_SetRemoveObserver(
        root, nullptr, [](Dictionary *level, DictionaryItem *, void *, const char *path) {
          // Acts on one path only. The removal of key3003 made below calls this observer again,
          // and without the test that call would look for further items to remove.
          if (std::strcmp(path, "key3002") != 0) return;
          DictionaryItem *next = TestDict_Item(level, "key3003");
          if (next != nullptr) Dictionary_RemoveItem(level, &next);
        });
    DictionaryItem *item = TestDict_Item(root, "key3002");
    ASSERT_TRUE(Dictionary_RemoveItem(root, &item));
    EXPECT_EQ(TestDict_Item(root, "key3003"), nullptr);
    // The observer goes before the clear further down, so that the clear runs as in a tree nobody
    // watches.
    Dictionary_SetRemoveObserver(root, nullptr, nullptr);

    // A helper's item has a block of its own among the carved ones.
    Dictionary_AddString(root, "single", "own block", nullptr);
    EXPECT_TRUE(Dictionary_GetString(root, "single", &text));
    EXPECT_STREQ(text, "own block");

    // A child level's slot set and cleared again: the quiet clear below
    // frees the level's record with it.
    Dictionary_SetValueObserver(list, nullptr,
                                [](Dictionary *, DictionaryItem *, void *, const char *,
                                   const char *, int32_t) {});
    Dictionary_SetValueObserver(list, nullptr, nullptr);

    // Cleared and filled again: no more blocks than the first fill took,
    // besides the record of the root's observer slots, kept once made.
    Dictionary_Clear(root);
    FillAsReader(root, kItems);
    EXPECT_LE(Memory_GetBlockCount(), built + 1);
    EXPECT_TRUE(Dictionary_GetString(root, "key5999", &text));
    EXPECT_STREQ(text, "value number 5999");

    Dictionary_Release(&root);
    // Both counts must be back at 0 before the memory mode is shut down, because the next round
    // starts another mode in the same process. One leaked block shows here with the mode in the
    // trace.
    EXPECT_EQ(Memory_GetBlockCount(), 0);
    EXPECT_EQ(Memory_GetByteCount(), 0);
    Memory_Uninit();
  }
}

// A reader's tree whose items hold nothing outside the arena is cleared by
// freeing its blocks, without visiting the items. Each way of giving a part
// of the tree a block of its own makes the clear visit them again: the
// blocks left after it are those an untouched tree leaves (none leaked, none
// freed twice under the sanitizers), a walk under way below the root ends,
// and the tree fills and reads again.
void FillNested(Dictionary *root) {
  // The nested level is made before the root's many items, so its 40 entries are carved first and
  // the root's own follow. Forty keys are also enough for a keyed look-up to build an index, which
  // one of the cases needs.
  DictionaryItem *item = nullptr;
  ASSERT_TRUE(Dictionary_AppendItemWithKey(root, "nested", 6, DICTIONARY_KIND_DICTIONARY, "", 0,
                                           &item));
  Dictionary *nested = item->child;
  for (int i = 0; i < 40; i++) {
    std::string key = Numbered("n", i);
    std::string text = Numbered("nested value ", i);
    ASSERT_TRUE(Dictionary_AppendItemWithKey(nested, key.c_str(), key.size(),
                                             DICTIONARY_KIND_STRING, text.c_str(),
                                             static_cast<int32_t>(text.size()), &item));
  }
  FillAsReader(root, 3000);
}

// Callback for a walk, with the root as user pointer. The first call clears the whole tree; a
// later one would find the count at 0 and do nothing. It returns true each time, so if the walk
// stops, it is because its level has gone.
bool ClearRootOnce(void *user, const char *) {
  auto *root = static_cast<Dictionary *>(user);
  if (Dictionary_GetCount(root) > 0) Dictionary_Clear(root);
  return true;
}

TEST(DictionaryTree, ClearingAReadersTreeFreesWhateverItsItemsHold) {
  const std::string long_text(5000, 'x');
  struct Case {
    const char *name;
    // Makes the one change that sets a case apart. The cases are lambdas without captures, which
    // turn into plain function pointers, so whatever they need, the long text included, has to
    // come in as a parameter.
    void (*change)(Dictionary *root, Dictionary *nested, const std::string &long_text);
  };
  const Case cases[] = {
      {"untouched", [](Dictionary *, Dictionary *, const std::string &) {}},
      {"text set below the root",
       [](Dictionary *, Dictionary *nested, const std::string &) {
         Dictionary_ItemSetValue(nested, TestDict_Item(nested, "n3"), "changed", 7);
       }},
      {"key set below the root",
       [](Dictionary *, Dictionary *nested, const std::string &) {
         Dictionary_ItemSetKey(nested, TestDict_Item(nested, "n4"), "a longer key than before");
       }},
      {"item below the root made a level",
       [](Dictionary *, Dictionary *nested, const std::string &) {
         Dictionary_ItemSetKind(nested, TestDict_Item(nested, "n5"), DICTIONARY_KIND_LIST);
       }},
      {"item added below the root by a helper",
       [](Dictionary *, Dictionary *nested, const std::string &) {
         Dictionary_AddString(nested, "single", "own block", nullptr);
       }},
      {"key index below the root",
       [](Dictionary *, Dictionary *nested, const std::string &) {
         DictionaryItem *found = nullptr;
         // The look-up is made for its side effect: it leaves an index on the nested level, which
         // the next line confirms.
         EXPECT_TRUE(Dictionary_FindItem(nested, "n39", nullptr, &found));
         EXPECT_NE(nested->key_index, nullptr);
       }},
      {"observer record below the root",
       [](Dictionary *, Dictionary *nested, const std::string &) {
         // Set and taken off again at once: no observer is left, but the level keeps the record
         // made for it, and the clear has to free that.
         Dictionary_SetValueObserver(nested, nullptr,
                                     [](Dictionary *, DictionaryItem *, void *, const char *,
                                        const char *, int32_t) {});
         Dictionary_SetValueObserver(nested, nullptr, nullptr);
       }},
      {"long text read into the tree",
       [](Dictionary *root, Dictionary *, const std::string &text) {
         // Five thousand bytes in one item, far longer than the other texts, given through the
         // same reader's call.
         DictionaryItem *item = nullptr;
         Dictionary_AppendItemWithKey(root, "long", 4, DICTIONARY_KIND_STRING, text.c_str(),
                                      static_cast<int32_t>(text.size()), &item);
       }},
      {"walk under way below the root",
       [](Dictionary *root, Dictionary *nested, const std::string &) {
         // The walk runs on the nested level while its callback clears the root above it. At least
         // one key was visited, and the root is empty when the walk returns.
         EXPECT_GE(Dictionary_ForEachKey(nested, root, ClearRootOnce), 1);
         EXPECT_EQ(Dictionary_GetCount(root), 0);
       }},
  };
  for (MemoryMode mode : {MEMORY_MODE_GUARDED, MEMORY_MODE_CRT, MEMORY_MODE_TRACKED}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(Memory_InitMode(mode));
    // The block count left by the first clear of the first case, taken anew for each memory mode,
    // since the modes count differently. The case that changes nothing must therefore stay first
    // in the table: each later one is measured against it.
    int64_t untouched = -1;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Dictionary *root = Dictionary_Create();
      // Twice: the second fill carves from what the first clear kept.
      for (int round = 0; round < 2; round++) {
        FillNested(root);
        // Looked up again in each round, because the clear removed the nested level of the round
        // before.
        Dictionary *nested = nullptr;
        ASSERT_TRUE(Dictionary_GetDictionary(root, "nested", &nested));
        c.change(root, nested, long_text);
        Dictionary_Clear(root);
        EXPECT_EQ(Dictionary_GetCount(root), 0);
        if (untouched < 0) untouched = Memory_GetBlockCount();
        EXPECT_EQ(Memory_GetBlockCount(), untouched);
      }
      // A third fill with nothing changed, after two clears, to show that reused memory gives back
      // the right texts in both levels.
      FillNested(root);
      Dictionary *nested = nullptr;
      ASSERT_TRUE(Dictionary_GetDictionary(root, "nested", &nested));
      const char *text = nullptr;
      EXPECT_TRUE(Dictionary_GetString(nested, "n7", &text));
      EXPECT_STREQ(text, "nested value 7");
      EXPECT_TRUE(Dictionary_GetString(root, "key2999", &text));
      EXPECT_STREQ(text, "value number 2999");
      Dictionary_Release(&root);
      EXPECT_EQ(Memory_GetBlockCount(), 0);
      EXPECT_EQ(Memory_GetByteCount(), 0);
    }
    Memory_Uninit();
  }
}

// ---- Observers ----------------------------------------------------------------------

TEST(DictionaryObservers, RemovalIsAnnouncedAtEveryLevelUpToTheRoot) {
  // A removed subtree goes from the inside out and from the last item to the first: y.z, y, x,
  // then b itself. Each removal is told to the nearest observed level first and then further up,
  // and each observer gets the path from its own level: "y.z" at b is "b.y.z" at the root. The
  // removal of b is told at the root alone, since b's own observer sits below that item.
  std::vector<std::string> log;
  Recorder at_root{"root", &log};
  Recorder at_b{"b", &log};
  TestRoot root("{keep: 1, b: {x: 1, y: {z: 2}}}");
  Dictionary_SetRemoveObserver(root, &at_root, OnRemove);
  Dictionary_SetRemoveObserver(TestDict_Child(root, "b"), &at_b, OnRemove);
  EXPECT_TRUE(Dictionary_Remove(root, "b"));
  EXPECT_EQ(log, (std::vector<std::string>{
                     "b remove y.z own=y", "root remove b.y.z own=b", "b remove y own=y",
                     "root remove b.y own=b", "b remove x own=x", "root remove b.x own=b",
                     "root remove b own=b"}));
  // A key that is no longer there gives false, not an error.
  EXPECT_FALSE(Dictionary_Remove(root, "b"));
}

// The observer sits on the root and hears of keys stored one level down, with the path from the
// root. Taking a key away and adding an item without one both store no key, so they leave no line.
TEST(DictionaryObservers, KeyObserversHearStoredKeysNotRemovedOnes) {
  std::vector<std::string> log;
  Recorder r{"root", &log};
  TestRoot root("{d: {}}");
  Dictionary_SetKeyObserver(root, &r, OnKey);
  Dictionary *d = TestDict_Child(root, "d");
  DictionaryItem *item = nullptr;
  Dictionary_AddItem(d, "first", &item);
  Dictionary_ItemSetKey(d, item, "second");
  Dictionary_ItemSetKey(d, item, nullptr);
  Dictionary_AddItem(d, nullptr, &item);
  EXPECT_EQ(log, (std::vector<std::string>{"root key d.first old=(null) own=d",
                                           "root key d.second old=first own=d"}));
  void *user = nullptr;
  Dictionary_KeyObserverFn fn = nullptr;
  EXPECT_TRUE(Dictionary_GetKeyObserver(root, &user, &fn));
  EXPECT_EQ(user, &r);
  EXPECT_EQ(fn, OnKey);
  // Asked of d, the answer counts an observer set higher up: d has none in its own slot and yet
  // says true until the root's is taken off.
  EXPECT_TRUE(Dictionary_HasKeyObserver(d));
  Dictionary_SetKeyObserver(root, nullptr, nullptr);
  EXPECT_FALSE(Dictionary_GetKeyObserver(root, &user, &fn));
  EXPECT_FALSE(Dictionary_HasKeyObserver(d));
}

TEST(DictionaryObservers, MovedListElementsAreAnnouncedWithoutOldKey) {
  std::vector<std::string> log;
  Recorder r{"root", &log};
  TestRoot root("{l: [a, b, c], d: {x: 1, y: 2}}");
  Dictionary_SetKeyObserver(root, &r, OnKey);
  Dictionary *l = TestDict_Child(root, "l");
  DictionaryItem *item = nullptr;
  // A new element in front pushes a, b and c from positions 0 to 2 to 1 to 3. Each is announced
  // once under its new position; the new element has no key, so nothing is said of it.
  Dictionary_InsertItem(l, nullptr, nullptr, &item);
  EXPECT_EQ(log, (std::vector<std::string>{"root key l[1] old=(null) own=l",
                                           "root key l[2] old=(null) own=l",
                                           "root key l[3] old=(null) own=l"}));
  log.clear();
  DictionaryItem *second = nullptr;
  Dictionary_GetItemAtIndex(l, 1, nullptr, &second);
  // Of four elements the second goes, and the two behind it are announced at their new positions 1
  // and 2. The element in front of it hasn't moved and isn't mentioned.
  Dictionary_RemoveItem(l, &second);
  EXPECT_EQ(log, (std::vector<std::string>{"root key l[1] old=(null) own=l",
                                           "root key l[2] old=(null) own=l"}));
  log.clear();
  // Appending moves nothing; items of a Dictionary level never count as moved.
  Dictionary_AddItem(l, nullptr, &item);
  Dictionary_InsertItem(TestDict_Child(root, "d"), nullptr, nullptr, &item);
  Dictionary_Remove(TestDict_Child(root, "d"), "x");
  EXPECT_TRUE(log.empty());
  // Only the root's slot decides whether moves are announced.
  Dictionary_SetKeyObserver(root, nullptr, nullptr);
  Recorder at_l{"l", &log};
  Dictionary_SetKeyObserver(l, &at_l, OnKey);
  Dictionary_InsertItem(l, nullptr, nullptr, &item);
  EXPECT_TRUE(log.empty());
}

// The four lines expected come from "s" turning from one to two, "s" getting text again after it
// was cleared, "n" from 5 to 6 and "b" from false to true. Because clearing "s" was silent, the
// change to "three" reports a null old text, not "two".
TEST(DictionaryObservers, ValueObserversHearRealChangesOnly) {
  std::vector<std::string> log;
  Recorder r{"root", &log};
  TestRoot root("{s: \"one\", n: 5, b: false, u: null, l: []}");
  Dictionary_SetValueObserver(root, &r, OnValue);
  Dictionary_SetString(root, "s", "one");  // equal: nobody told
  Dictionary_SetString(root, "s", "two");  // told once
  Dictionary_SetString(root, "s", "");     // cleared: nobody told
  Dictionary_SetString(root, "s", "three"); // from no text
  Dictionary_SetInt64(root, "n", 6);
  Dictionary_SetBoolean(root, "b", false);
  Dictionary_SetBoolean(root, "b", true);
  Dictionary_ItemSetValue(root, TestDict_Item(root, "u"), "x", 1); // Null: nothing stored
  Dictionary_ItemSetValue(root, TestDict_Item(root, "l"), "x", 1); // held but not announced
  DictionaryItem *unknown = nullptr;
  Dictionary_AddItem(root, "k", &unknown);
  Dictionary_ItemSetValue(root, unknown, "x", 1);
  EXPECT_EQ(log, (std::vector<std::string>{"root value s old=one", "root value s old=(null)",
                                           "root value n old=5", "root value b old=false"}));
  // The List holds the text it was given although nobody was told; the Null stored nothing and
  // still reads as "null".
  const char *text = nullptr;
  EXPECT_TRUE(Dictionary_GetText(root, "l", &text, nullptr));
  EXPECT_STREQ(text, "x");
  EXPECT_TRUE(Dictionary_GetText(root, "u", &text, nullptr));
  EXPECT_STREQ(text, "null");
}

// The String's text isn't given as the old value: once the item is a Boolean its old value is
// false, so the first line says "false". Setting true again changes nothing and is silent, and the
// step to false reports "true".
TEST(DictionaryObservers, SetBooleanOverAStringTurnsItIntoABoolean) {
  std::vector<std::string> log;
  Recorder r{"root", &log};
  TestRoot root("{k: \"text\"}");
  Dictionary_SetValueObserver(root, &r, OnValue);
  Dictionary_SetBoolean(root, "k", true);
  int32_t kind = 0;
  Dictionary_GetKind(root, "k", &kind);
  EXPECT_EQ(kind, DICTIONARY_KIND_BOOLEAN);
  Dictionary_SetBoolean(root, "k", true);
  Dictionary_SetBoolean(root, "k", false);
  EXPECT_EQ(log, (std::vector<std::string>{"root value k old=false", "root value k old=true"}));
}

TEST(DictionaryObservers, ObserverOnAChildHearsOnlyItsSubtree) {
  std::vector<std::string> log;
  Recorder at_a{"a", &log};
  TestRoot root("{a: {x: 1}, b: {y: 2}}");
  Dictionary_SetValueObserver(TestDict_Child(root, "a"), &at_a, OnValue);
  // A change in a neighbouring level and, below, a new item at the root lie outside a's subtree,
  // so only the middle call leaves a line, with the path counted from a.
  Dictionary_SetInt64(TestDict_Child(root, "b"), "y", 3);
  Dictionary_SetInt64(TestDict_Child(root, "a"), "x", 4);
  Dictionary_SetInt64(root, "top", 1);
  EXPECT_EQ(log, (std::vector<std::string>{"a value x old=1"}));
}

// ---- Values and conversions -----------------------------------------------------------

// ---- Observers that change the tree they are told about ---------------------------
//
// Each case is run under the sanitizer: a step onto a freed item or level
// fails the run; leaks fail it at the end.

struct Meddler {
  // Lets an observer reach items above the level it is told about, for instance to remove the
  // container it is being called for.
  Dictionary *root;
  // The paths in the order they were announced. They are copied as strings before the observer
  // changes anything, as the item named may be gone right after.
  std::vector<std::string> heard;
  // Counts calls so that an observer can act on the first one only. Some cases just raise it; the
  // key hook lowers it again after each call and so uses it as the nesting depth.
  int depth = 0;
};

Meddler *AsMeddler(void *user) { return static_cast<Meddler *>(user); }

TEST(DictionaryObserversThatChangeTheTree, RemoveObservers) {
  struct Case {
    const char *name;
    const char *literal;
    // Set on the root. It first notes the path and then changes the tree from inside the
    // announcement.
    Dictionary_RemoveObserverFn observer;
    void (*act)(Dictionary *root);
    // The paths heard, joined by commas. This also fixes how often each item is announced: once,
    // even when a nested removal and the outer one both reach it.
    const char *heard;
    const char *after;
  };
  const Case cases[] = {
      {"removes the item it hears of", "{a:1,b:2,c:3}",
       [](Dictionary *level, DictionaryItem *item, void *user, const char *path) {
         AsMeddler(user)->heard.push_back(path);
         // The item is already on its way out, so removing it again must change nothing: the path
         // "b" is heard once and a and c stay.
         Dictionary_RemoveItem(level, &item);
       },
       [](Dictionary *root) {
         DictionaryItem *b = TestDict_Item(root, "b");
         Dictionary_RemoveItem(root, &b);
       },
       "b", "{a:1,c:3}"},
      {"clears the level of the item it hears of", "{a:1,b:2,c:3}",
       [](Dictionary *level, DictionaryItem *, void *user, const char *path) {
         AsMeddler(user)->heard.push_back(path);
         // Runs while b is being removed. The clear announces the others from the last to the
         // first, giving "b,c,a", and the removal of b then has to finish on a level that is
         // already empty.
         Dictionary_Clear(level);
       },
       [](Dictionary *root) {
         DictionaryItem *b = TestDict_Item(root, "b");
         Dictionary_RemoveItem(root, &b);
       },
       "b,c,a", "{}"},
      {"removes the next item while the level is cleared", "{a:1,b:2,c:3,d:4}",
       [](Dictionary *level, DictionaryItem *item, void *user, const char *path) {
         AsMeddler(user)->heard.push_back(path);
         // A clear runs from the last item to the first, so the previous item is the one it would
         // take next. Each call removes that one, which calls the observer again, until d, c, b
         // and a are gone one inside the other; the clear must not step to any of them afterwards.
         DictionaryItem *previous = nullptr;
         if (Dictionary_ItemGetPrevious(level, item, &previous))
           Dictionary_RemoveItem(level, &previous);
       },
       [](Dictionary *root) { Dictionary_Clear(root); }, "d,c,b,a", "{}"},
      {"removes the container of the item it hears of", "{x:0,box:{a:1,b:2},y:3}",
       [](Dictionary *level, DictionaryItem *, void *user, const char *path) {
         Meddler *m = AsMeddler(user);
         m->heard.push_back(path);
         // Only the first call acts; the rest is what that removal tells.
         if (m->depth++ > 0) return;
         DictionaryItem *box = TestDict_Item(m->root, "box");
         // The first call comes for box.a, while that item is leaving its level. Taking the whole
         // box away then announces box.b and box, but not box.a a second time.
         if (box != nullptr && level == m->root) Dictionary_RemoveItem(m->root, &box);
       },
       [](Dictionary *root) {
         Dictionary *box = TestDict_Child(root, "box");
         DictionaryItem *a = TestDict_Item(box, "a");
         Dictionary_RemoveItem(box, &a);
       },
       "box.a,box.b,box", "{x:0,y:3}"},
      {"changes the kind of the container while its children go", "{box:{a:1,b:2}}",
       [](Dictionary *, DictionaryItem *, void *user, const char *path) {
         Meddler *m = AsMeddler(user);
         m->heard.push_back(path);
         if (m->depth++ > 0) return;
         // The kind change from outside has begun to drop the children, and b is the first to be
         // announced. The change made here drops a as well, so the outer one finds no children
         // left when it goes on.
         Dictionary_ItemSetKind(m->root, TestDict_Item(m->root, "box"), DICTIONARY_KIND_STRING);
       },
       [](Dictionary *root) {
         Dictionary_ItemSetKind(root, TestDict_Item(root, "box"), DICTIONARY_KIND_INT64);
       },
       "box.b,box.a", "{box:?}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestRoot root(c.literal);
    Meddler meddler{root, {}};
    Dictionary_SetRemoveObserver(root, &meddler, c.observer);
    c.act(root);
    std::string heard;
    // The comma goes before each path but the first, which matches the form used in the table.
    for (const std::string &path : meddler.heard) heard += (heard.empty() ? "" : ",") + path;
    EXPECT_EQ(heard, c.heard);
    // Taken off before the scope ends: the meddler is declared after the root and so destroyed
    // before it, and removals made while the root is torn down would otherwise call into a dead
    // object.
    Dictionary_SetRemoveObserver(root, nullptr, nullptr);
    EXPECT_EQ(TestDict_Describe(root), c.after);
  }
}

TEST(DictionaryObserversThatChangeTheTree, KeyAndValueObservers) {
  struct Case {
    const char *name;
    const char *literal;
    const char *observed; // where the observer is set: "" for the root, else a key
    bool value;           // a value observer, else a key observer
    // Called with the level and the item that the library passes on. For key observers only the
    // outermost call arrives here; value observers get every call and must limit themselves.
    void (*observer)(Meddler *m, Dictionary *level, DictionaryItem *item);
    void (*act)(Dictionary *root);
    const char *after;
  };
  const Case cases[] = {
      {"key observer removes the renamed item", "{a:1,b:2}", "", false,
       [](Meddler *, Dictionary *level, DictionaryItem *item) { Dictionary_RemoveItem(level, &item); },
       [](Dictionary *root) { Dictionary_ItemSetKey(root, TestDict_Item(root, "a"), "z"); },
       "{b:2}"},
      {"key observer removes the item being inserted", "{a:1}", "", false,
       [](Meddler *, Dictionary *level, DictionaryItem *item) { Dictionary_RemoveItem(level, &item); },
       [](Dictionary *root) { Dictionary_AddInt64(root, "n", 5, nullptr); }, "{a:1,n:5}"},
      {"key observer removes the item to insert after", "{a:1,b:2}", "", false,
       [](Meddler *m, Dictionary *level, DictionaryItem *) {
         // Finds the neighbour that the insert under way was told to go behind, and removes it. On
         // a later call "a" is no longer there, hence the null test.
         DictionaryItem *a = TestDict_Item(m->root, "a");
         if (a != nullptr) Dictionary_RemoveItem(level, &a);
       },
       [](Dictionary *root) {
         DictionaryItem *added = nullptr;
         // The insert still succeeds although its anchor vanished in the middle of it. The new
         // item ends up behind b, at the end of the level, and can be given its value.
         EXPECT_TRUE(Dictionary_InsertItem(root, TestDict_Item(root, "a"), "n", &added));
         Dictionary_ItemSetInt64(root, added, 5);
       },
       "{b:2,n:5}"},
      {"key observer removes the level an item is inserted into", "{box:{a:1}}", "", false,
       [](Meddler *m, Dictionary *, DictionaryItem *) {
         // Takes away the very level the new item is meant for, together with its container in the
         // root.
         DictionaryItem *box = TestDict_Item(m->root, "box");
         if (box != nullptr) Dictionary_RemoveItem(m->root, &box);
       },
       [](Dictionary *root) {
         DictionaryItem *added = nullptr;
         // With its level gone there is nowhere to put the item, so the add fails and hands back
         // null, not an item of a level that no longer exists.
         EXPECT_FALSE(Dictionary_AddItem(TestDict_Child(root, "box"), "n", &added));
         EXPECT_EQ(added, nullptr);
       },
       "{}"},
      {"key observer of moved elements removes the elements after", "{l:[1,2,3,4]}", "l", false,
       [](Meddler *, Dictionary *level, DictionaryItem *item) {
         // The insert in front makes [new,1,2,3,4]. The first moved element, 1, is announced and
         // its follower 2 removed; the next announcement is for 3, whose follower 4 goes. What is
         // left is [new,1,3], and after the new element gets its value, [0,1,3]. The walk over
         // moved elements must not stand on one that was just removed.
         DictionaryItem *next = nullptr;
         if (Dictionary_ItemGetNext(level, item, &next)) Dictionary_RemoveItem(level, &next);
       },
       [](Dictionary *root) {
         DictionaryItem *added = nullptr;
         Dictionary *l = TestDict_Child(root, "l");
         Dictionary_InsertItem(l, nullptr, nullptr, &added);
         // The List itself was not removed, so the new element is still valid and can be filled in
         // after the insert returns.
         Dictionary_ItemSetInt64(l, added, 0);
       },
       "{l:[0,1,3]}"},
      {"value observer removes the changed item", "{a:1,b:2}", "", true,
       [](Meddler *, Dictionary *level, DictionaryItem *item) { Dictionary_RemoveItem(level, &item); },
       [](Dictionary *root) { Dictionary_SetInt64(root, "a", 7); }, "{b:2}"},
      {"value observer removes the container of the changed item", "{box:{a:1},b:2}", "", true,
       [](Meddler *m, Dictionary *, DictionaryItem *) {
         // The changed item lives inside the box, so it and its level go while the path setter is
         // still at work on them.
         DictionaryItem *box = TestDict_Item(m->root, "box");
         if (box != nullptr) Dictionary_RemoveItem(m->root, &box);
       },
       [](Dictionary *root) { Dictionary_SetInt64Path(root, "box.a", 7); }, "{b:2}"},
      {"value observer sets the value again", "{a:\"x\"}", "", true,
       [](Meddler *m, Dictionary *level, DictionaryItem *item) {
         // Setting the value calls this observer again, since it is a change of its own, and the
         // count stops it there. The inner text must last: the outer call may not put "first" back
         // when it returns.
         if (m->depth++ == 0) Dictionary_ItemSetString(level, item, "second");
       },
       [](Dictionary *root) { Dictionary_SetString(root, "a", "first"); }, "{a:\"second\"}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestRoot root(c.literal);
    // An observer gets a single user pointer, so the hook ties the meddler's state to the case's
    // function, and the plain lambdas below can reach both.
    struct Hook {
      Meddler meddler;
      void (*observer)(Meddler *, Dictionary *, DictionaryItem *);
    } hook{{root, {}}, c.observer};
    // Only the outermost call acts; what its change tells in turn is heard
    // and left alone.
    Dictionary *observed = c.observed[0] == '\0' ? root.dict : TestDict_Child(root, c.observed);
    if (c.value) {
      Dictionary_SetValueObserver(observed, &hook, [](Dictionary *level, DictionaryItem *item,
                                                      void *user, const char *, const char *,
                                                      int32_t) {
        auto *h = static_cast<Hook *>(user);
        h->observer(&h->meddler, level, item);
      });
    } else {
      Dictionary_SetKeyObserver(observed, &hook, [](Dictionary *level, DictionaryItem *item,
                                                    void *user, const char *, const char *) {
        auto *h = static_cast<Hook *>(user);
        // A removal made by the case can announce more moved elements before it returns. Those
        // nested calls are dropped here, and lowering the count afterwards lets the next outer
        // announcement act again.
        if (h->meddler.depth++ == 0) h->observer(&h->meddler, level, item);
        h->meddler.depth--;
      });
      // Moves within a List are told only when the root has a key observer.
      if (observed != root.dict)
        Dictionary_SetKeyObserver(root, nullptr, [](Dictionary *, DictionaryItem *, void *,
                                                    const char *, const char *) {});
    }
    c.act(root);
    // If the observed level went with its item, the saved pointer may not be used any more. It is
    // therefore looked up again by key before the slots are cleared.
    if (c.observed[0] == '\0' || TestDict_Child(root, c.observed) != nullptr) {
      Dictionary_SetValueObserver(observed, nullptr, nullptr);
      Dictionary_SetKeyObserver(observed, nullptr, nullptr);
    }
    // The hook is destroyed before the root, so no slot may still point to it when the root is
    // torn down. With the slot empty, a root that was itself observed is left as clean of
    // callbacks as the others.
    Dictionary_SetKeyObserver(root, nullptr, nullptr);
    EXPECT_EQ(TestDict_Describe(root), c.after);
  }
}

TEST(DictionaryValues, TypedGettersFollowTheConversionTable) {
  // Each row stores one text under one kind and lists what each getter must give. The numeric
  // getters succeed for Int64 and Float64 whatever the text, with 0 where no number can be read.
  // For the other kinds they fail, even for a String that reads "12".
  struct Case {
    int32_t kind;
    const char *text; // NULL: no text stored
    bool number_ok;
    // The text chooses its base as in C: "0x1F" is 31 and "010" is 8. Reading stops at the first
    // byte that doesn't fit, so "12.5" gives 12 and "1e3" gives 1. Numbers that don't fit become
    // INT64_MAX or INT64_MIN.
    int64_t int64;
    // Keeps the lower half of the 64-bit value: 5000000000 - 4294967296 = 705032704. A number too
    // large has already become INT64_MAX, whose lower half is all ones and so -1; INT64_MIN has a
    // lower half of 0.
    int32_t int32_low;   // Dictionary_GetInt32: low 32 bits
    // The same text through the item getter stops at the limits of 32 bits instead: 5000000000
    // gives INT32_MAX and -5000000000 gives INT32_MIN. The two getters agree only when the number
    // fits.
    int32_t int32_item;  // Dictionary_ItemGetInt32: saturated
    // Read from the text anew, not from the whole number, so the two can differ: "010" is 10.0
    // here and 8 above, "1e3" is 1000.0 and "0x1p3" is 8.0, where the whole-number getters give 1.
    double float64;
    bool string_ok;
    bool boolean_ok;
  } cases[] = {
      {DICTIONARY_KIND_INT64, "-5", true, -5, -5, -5, -5.0, false, false},
      {DICTIONARY_KIND_INT64, "0x1F", true, 31, 31, 31, 31.0, false, false},
      {DICTIONARY_KIND_INT64, "010", true, 8, 8, 8, 10.0, false, false},
      {DICTIONARY_KIND_INT64, "  +42xyz", true, 42, 42, 42, 42.0, false, false},
      {DICTIONARY_KIND_INT64, "0x", true, 0, 0, 0, 0.0, false, false},
      {DICTIONARY_KIND_INT64, "abc", true, 0, 0, 0, 0.0, false, false},
      {DICTIONARY_KIND_INT64, "5000000000", true, 5000000000LL, 705032704, INT32_MAX, 5e9, false,
       false},
      {DICTIONARY_KIND_INT64, "4294967297", true, 4294967297LL, 1, INT32_MAX, 4294967297.0, false,
       false},
      {DICTIONARY_KIND_INT64, "-5000000000", true, -5000000000LL, -705032704, INT32_MIN, -5e9,
       false, false},
      {DICTIONARY_KIND_INT64, "99999999999999999999", true, INT64_MAX, -1, INT32_MAX, 1e20, false,
       false},
      {DICTIONARY_KIND_INT64, "-99999999999999999999", true, INT64_MIN, 0, INT32_MIN, -1e20,
       false, false},
      {DICTIONARY_KIND_INT64, "-9223372036854775808", true, INT64_MIN, 0, INT32_MIN,
       -9223372036854775808.0, false, false},
      // Plain decimal text is read without the general reader; these lie on
      // either side of what that shortcut takes.
      {DICTIONARY_KIND_INT64, "0", true, 0, 0, 0, 0.0, false, false},
      {DICTIONARY_KIND_INT64, "-0", true, 0, 0, 0, -0.0, false, false},
      {DICTIONARY_KIND_INT64, "00", true, 0, 0, 0, 0.0, false, false},
      {DICTIONARY_KIND_INT64, "-012", true, -10, -10, -10, -12.0, false, false},
      {DICTIONARY_KIND_INT64, "-7", true, -7, -7, -7, -7.0, false, false},
      {DICTIONARY_KIND_INT64, "-", true, 0, 0, 0, 0.0, false, false},
      {DICTIONARY_KIND_INT64, "--5", true, 0, 0, 0, 0.0, false, false},
      {DICTIONARY_KIND_INT64, "12 ", true, 12, 12, 12, 12.0, false, false},
      {DICTIONARY_KIND_INT64, "12-3", true, 12, 12, 12, 12.0, false, false},
      {DICTIONARY_KIND_INT64, "7f", true, 7, 7, 7, 7.0, false, false},
      {DICTIONARY_KIND_INT64, "999999999999999999", true, 999999999999999999LL, -1486618625,
       INT32_MAX, 1e18, false, false},
      {DICTIONARY_KIND_INT64, "-123456789012345678", true, -123456789012345678LL, 1506741426,
       INT32_MIN, -1.2345678901234568e17, false, false},
      {DICTIONARY_KIND_FLOAT64, "12.5", true, 12, 12, 12, 12.5, false, false},
      // Around the largest whole numbers: eighteen decimal digits and what
      // follows them, the last value that fits and the first that does not.
      {DICTIONARY_KIND_INT64, "123456789012345678", true, 123456789012345678LL, -1506741426,
       INT32_MAX, 1.2345678901234568e17, false, false},
      {DICTIONARY_KIND_INT64, "1234567890123456789", true, 1234567890123456789LL, 2112454933,
       INT32_MAX, 1.2345678901234568e18, false, false},
      {DICTIONARY_KIND_INT64, "-1234567890123456789", true, -1234567890123456789LL, -2112454933,
       INT32_MIN, -1.2345678901234568e18, false, false},
      {DICTIONARY_KIND_INT64, "9223372036854775807", true, INT64_MAX, -1, INT32_MAX,
       9.223372036854776e18, false, false},
      {DICTIONARY_KIND_INT64, "9223372036854775808", true, INT64_MAX, -1, INT32_MAX,
       9.223372036854776e18, false, false},
      {DICTIONARY_KIND_INT64, "-9223372036854775809", true, INT64_MIN, 0, INT32_MIN,
       -9.223372036854776e18, false, false},
      {DICTIONARY_KIND_INT64, "12345678901234567890123", true, INT64_MAX, -1, INT32_MAX,
       1.2345678901234568e22, false, false},
      {DICTIONARY_KIND_INT64, "0777777777777777777777", true, INT64_MAX, -1, INT32_MAX,
       7.777777777777778e20, false, false},
      {DICTIONARY_KIND_INT64, "01000000000000000000000", true, INT64_MAX, -1, INT32_MAX, 1e21,
       false, false},
      {DICTIONARY_KIND_INT64, "000000000000000000000000012", true, 10, 10, 10, 12.0, false,
       false},
      {DICTIONARY_KIND_INT64, "0x7fffffffffffffff", true, INT64_MAX, -1, INT32_MAX,
       9.223372036854776e18, false, false},
      {DICTIONARY_KIND_INT64, "0x8000000000000000", true, INT64_MAX, -1, INT32_MAX,
       9.223372036854776e18, false, false},
      {DICTIONARY_KIND_INT64, "-0x8000000000000000", true, INT64_MIN, 0, INT32_MIN,
       -9.223372036854776e18, false, false},
      {DICTIONARY_KIND_INT64, "\t\n 7", true, 7, 7, 7, 7.0, false, false},
      {DICTIONARY_KIND_FLOAT64, "2.75", true, 2, 2, 2, 2.75, false, false},
      {DICTIONARY_KIND_FLOAT64, "1e3", true, 1, 1, 1, 1000.0, false, false},
      {DICTIONARY_KIND_FLOAT64, "0x1p3", true, 1, 1, 1, 8.0, false, false},
      {DICTIONARY_KIND_FLOAT64, "null", true, 0, 0, 0, 0.0, false, false},
      {DICTIONARY_KIND_FLOAT64, "-0.5", true, 0, 0, 0, -0.5, false, false},
      {DICTIONARY_KIND_STRING, "12", false, 0, 0, 0, 0.0, true, false},
      {DICTIONARY_KIND_STRING, "12abc", false, 0, 0, 0, 0.0, true, false},
      {DICTIONARY_KIND_STRING, "true", false, 0, 0, 0, 0.0, true, false},
      {DICTIONARY_KIND_BOOLEAN, nullptr, false, 0, 0, 0, 0.0, false, true},
      {DICTIONARY_KIND_NULL, nullptr, false, 0, 0, 0, 0.0, false, false},
      {DICTIONARY_KIND_LIST, nullptr, false, 0, 0, 0, 0.0, false, false},
      {DICTIONARY_KIND_UNKNOWN, "7", false, 0, 0, 0, 0.0, false, false},
  };
  for (const Case &c : cases) {
    std::string label = std::string(Dictionary_KindName(c.kind)) + " " + (c.text ? c.text : "-");
    TestRoot root;
    DictionaryItem *item = nullptr;
    Dictionary_AddItem(root, "k", &item);
    // The kind comes first because it decides what a stored text does: a Boolean would interpret
    // it and a Null would drop it.
    Dictionary_ItemSetKind(root, item, c.kind);
    if (c.text) Dictionary_ItemSetValue(root, item, c.text, static_cast<int32_t>(strlen(c.text)));
    // No row expects 99, so a getter that fails without writing its result is caught. A failed
    // read must leave 0.
    int64_t int64 = 99;
    int32_t int32 = 99;
    double float64 = 99;
    EXPECT_EQ(Dictionary_GetInt64(root, "k", &int64), c.number_ok) << label;
    EXPECT_EQ(int64, c.int64) << label;
    EXPECT_EQ(Dictionary_GetInt32(root, "k", &int32), c.number_ok) << label;
    EXPECT_EQ(int32, c.int32_low) << label;
    EXPECT_EQ(Dictionary_ItemGetInt32(root, item, &int32), c.number_ok) << label;
    EXPECT_EQ(int32, c.int32_item) << label;
    EXPECT_EQ(Dictionary_GetFloat64(root, "k", &float64), c.number_ok) << label;
    // This comparison allows a few units in the last place and takes -0.0 as equal to 0.0, so the
    // sign of the zero in the "-0" row isn't tested.
    EXPECT_DOUBLE_EQ(float64, c.float64) << label;
    const char *text = "x";
    EXPECT_EQ(Dictionary_GetString(root, "k", &text), c.string_ok) << label;
    if (c.string_ok) {
      EXPECT_STREQ(text, c.text) << label;
    } else {
      EXPECT_EQ(text, nullptr) << label;
    }
    // Starts as true, so the false expected after a failed read must have been written. For the
    // Boolean row only success is checked, not the value.
    bool flag = true;
    EXPECT_EQ(Dictionary_GetBoolean(root, "k", &flag), c.boolean_ok) << label;
    if (!c.boolean_ok) {
      EXPECT_FALSE(flag) << label;
    }
  }
}

// A number's text is read up to its first NUL, as the general reader does,
// also where all the stored bytes would otherwise be digits.
TEST(DictionaryValues, NumberTextWithANulReadsUpToIt) {
  struct Case {
    const char *text;
    int32_t length;
    int64_t int64;
  };
  // The literals are split after the NUL so that the digits behind it don't become part of the
  // octal escape. "12", a NUL and "34" make five bytes that read as 12; a sign followed by a NUL
  // reads as 0, and so does a text that starts with one.
  const Case cases[] = {
      {"12\0" "34", 5, 12},
      {"-\0" "5", 3, 0},
      {"5\0", 2, 5},
      {"\0" "7", 2, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.text, static_cast<size_t>(c.length)));
    TestRoot root;
    DictionaryItem *item = nullptr;
    Dictionary_AddItem(root, "k", &item);
    Dictionary_ItemSetKind(root, item, DICTIONARY_KIND_INT64);
    Dictionary_ItemSetValue(root, item, c.text, c.length);
    int64_t value = 99;
    EXPECT_TRUE(Dictionary_GetInt64(root, "k", &value));
    EXPECT_EQ(value, c.int64);
    value = 99;
    EXPECT_TRUE(Dictionary_ItemGetInt64(root, item, &value));
    EXPECT_EQ(value, c.int64);
    const char *text = nullptr;
    int32_t length = 0;
    EXPECT_TRUE(Dictionary_ItemGetText(root, item, &text, &length));
    // The stored text keeps its full length with the bytes after the NUL. Only the reading of the
    // number stops early.
    EXPECT_EQ(length, c.length);
  }
}

// Whole numbers of every length up to the largest, with and without a sign,
// and with a byte that is not a digit at the front, the middle or the end,
// read the same as the general reader reads their text: whether the text is
// stored in the item's block after a key of any length or after no key, or
// in a block of its own, and through a walked or an indexed level.
TEST(DictionaryValues, WholeNumbersOfEveryLengthReadAsTheirText) {
  // Bytes just outside '0'..'9' and the like, put in place of one digit.
  const char strangers[] = {'/', ':', ' ', '.', 'a', '\x80', '\xb9'};
  std::vector<std::string> texts = {"0", "-0", "-", "00", "-00", "07", "-07", "0x1f", "+5"};
  // Nineteen digits is the length of INT64_MAX. The longest row of nines is therefore too large
  // and has to stop at the limit, while 18 nines still fit.
  for (size_t digits = 1; digits <= 19; digits++) {
    // Built in steps: GCC 12 warns wrongly (-Wrestrict) on adding strings.
    std::string nines(digits, '9');
    // A one followed by zeros, the smallest number of its length, as the nines are the largest.
    std::string one(digits, '0');
    one[0] = '1';
    std::string mixed;
    // Gives 1, 8, 6, 4, 2, 9, 7, 5, 3 and then the same again. Neighbouring digits differ and
    // there is no zero, so swapped or lost digits change the number and the text never starts like
    // an octal one.
    for (size_t i = 0; i < digits; i++) mixed += static_cast<char>('1' + (i * 7) % 9);
    for (bool negative : {false, true}) {
      for (const std::string &body : {nines, one, mixed}) {
        std::string text(negative ? "-" : "");
        text += body;
        texts.push_back(text);
        // For one digit these three places are the same and for two digits the last two are, so a
        // few texts appear twice; that costs time only.
        for (size_t at : {size_t{0}, digits / 2, digits - 1}) {
          for (char stranger : strangers) {
            std::string bad = text;
            // The place is counted among the digits, so a minus sign in front moves it by one and
            // is never overwritten itself.
            bad[at + (negative ? 1 : 0)] = stranger;
            texts.push_back(bad);
          }
        }
      }
    }
  }
  // The two limits and the first number past each of them. The last two must read as the limits,
  // not wrap round.
  texts.push_back("9223372036854775807");
  texts.push_back("-9223372036854775808");
  texts.push_back("9223372036854775808");
  texts.push_back("-9223372036854775809");
  // Keys of every length around a word put the text at every distance from
  // the record; an unnamed item has none.
  const char *keys[] = {nullptr, "", "k", "key", "key4567", "key45678", "key456789abcdef",
                        "key456789abcdefg"};
  enum Storage { kInBlock, kOwnBlock };
  for (bool indexed : {false, true}) {
    for (Storage storage : {kInBlock, kOwnBlock}) {
      SCOPED_TRACE(std::string(indexed ? "indexed, " : "walked, ") +
                   (storage == kInBlock ? "in the item's block" : "in a block of its own"));
      TestRoot root;
      if (indexed) {
        // Forty items with other keys make the level large enough for an index, which the first
        // keyed read below builds. Without them the level holds one item at a time and is walked.
        for (int i = 0; i < 40; i++) Dictionary_AddInt64(root, Numbered("f", i).c_str(), i, nullptr);
      }
      for (const std::string &text : texts) {
        for (const char *key : keys) {
          const auto length = static_cast<int32_t>(text.size());
          DictionaryItem *item = nullptr;
          // One call stores key and text together with the item. The other branch sets kind and
          // value on an existing item, which gives the text a block of its own.
          if (storage == kInBlock) {
            ASSERT_TRUE(Dictionary_AppendItemWith(root, key, DICTIONARY_KIND_INT64, text.c_str(),
                                                  length, &item));
          } else {
            ASSERT_TRUE(Dictionary_AddItem(root, key, &item));
            Dictionary_ItemSetKind(root, item, DICTIONARY_KIND_INT64);
            Dictionary_ItemSetValue(root, item, text.c_str(), length);
          }
          // The general reader sets the measure: the getters may take any shortcut as long as they
          // agree with it on each text.
          const int64_t want = Dictionary_TextToInt64(text.c_str());
          std::string label = text;
          label += " after key ";
          label += key != nullptr ? key : "(none)";
          int64_t value = -99;
          EXPECT_TRUE(Dictionary_ItemGetInt64(root, item, &value)) << label;
          EXPECT_EQ(value, want) << label;
          // A null key isn't allowed in a look-up and an empty one finds nothing, so such items
          // are read through their pointer only.
          if (key != nullptr && key[0] != '\0') {
            value = -99;
            EXPECT_TRUE(Dictionary_GetInt64(root, key, &value)) << label;
            EXPECT_EQ(value, want) << label;
            value = -99;
            EXPECT_TRUE(Dictionary_GetInt64Path(root, key, &value)) << label;
            EXPECT_EQ(value, want) << label;
          }
          // Removed before the next key or text, so a keyed read can't find an earlier item with
          // the same key and the level keeps its size.
          Dictionary_RemoveItem(root, &item);
        }
      }
      // Checked after the reads, because the reads build the index. It makes sure that the two
      // rounds really took different ways.
      EXPECT_EQ(root.dict->key_index != nullptr, indexed);
    }
  }
}

TEST(DictionaryValues, InfinityAndNaNStoreTheirJsonForms) {
  TestRoot root;
  // JSON has no form for these three values. NaN is stored as the text null and reads back as 0,
  // so it doesn't survive the round trip. The infinities are stored as 1e+310 and -1e+310, which
  // lie beyond the range of a double and so read back as infinite.
  Dictionary_SetFloat64(root, "nan", std::nan(""));
  Dictionary_SetFloat64(root, "inf", INFINITY);
  Dictionary_SetFloat64(root, "ninf", -INFINITY);
  const char *text = nullptr;
  Dictionary_GetText(root, "nan", &text, nullptr);
  EXPECT_STREQ(text, "null");
  Dictionary_GetText(root, "inf", &text, nullptr);
  EXPECT_STREQ(text, "1e+310");
  Dictionary_GetText(root, "ninf", &text, nullptr);
  EXPECT_STREQ(text, "-1e+310");
  double value = 1;
  EXPECT_TRUE(Dictionary_GetFloat64(root, "nan", &value));
  EXPECT_EQ(value, 0.0);
  EXPECT_TRUE(Dictionary_GetFloat64(root, "inf", &value));
  EXPECT_EQ(value, INFINITY);
  EXPECT_TRUE(Dictionary_GetFloat64(root, "ninf", &value));
  EXPECT_EQ(value, -INFINITY);
}

TEST(DictionaryValues, NumbersRoundTripThroughTheirText) {
  struct Case {
    double value;
    const char *text;
  } floats[] = {{2.5, "2.5"}, {-0.001, "-0.001"}, {1e20, "1e+20"}, {0.0, "0"}, {100.0, "100"}};
  TestRoot root;
  for (const Case &c : floats) {
    // The same key is set again and again, so each value also replaces the text of the one before.
    Dictionary_SetFloat64(root, "f", c.value);
    const char *text = nullptr;
    int32_t length = 0;
    EXPECT_TRUE(Dictionary_GetText(root, "f", &text, &length));
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(length, static_cast<int32_t>(strlen(c.text)));
    double back = 0;
    Dictionary_GetFloat64(root, "f", &back);
    EXPECT_DOUBLE_EQ(back, c.value);
  }
  // Both limits are included: INT64_MIN has one more in size than INT64_MAX, so its digits can't
  // be made by first negating the number.
  const int64_t ints[] = {0, -5, 42, INT64_MAX, INT64_MIN, 5000000000LL};
  for (int64_t value : ints) {
    Dictionary_SetInt64(root, "i", value);
    int64_t back = 0;
    EXPECT_TRUE(Dictionary_GetInt64(root, "i", &back));
    EXPECT_EQ(back, value);
    char expected[32];
    String_Format(expected, sizeof(expected), "%lli", static_cast<long long>(value));
    const char *text = nullptr;
    Dictionary_GetText(root, "i", &text, nullptr);
    EXPECT_STREQ(text, expected);
  }
}

// The number texts must not follow the process locale: a document written in
// one locale is read in another. The check runs in a child with a comma-
// decimal locale built for it, so the test process keeps its own.
TEST(DictionaryValues, NumbersIgnoreACommaDecimalLocale) {
  TempHome home;
  std::string locales = home.Join("locales");
  std::string make = "mkdir -p '" + locales + "' && localedef -i de_DE -f UTF-8 '" + locales +
                     "/de_DE.UTF-8' >/dev/null 2>&1";
  // The locale is compiled on the spot, since the machine may not have one installed. If that
  // can't be done the test is skipped, as without a decimal comma it would prove nothing.
  if (std::system(make.c_str()) != 0)
    GTEST_SKIP() << "no comma-decimal locale could be built (localedef or de_DE sources missing)";
  ChildResult result = RunInChild([&]() -> int {
    // glibc looks in this directory for compiled locales. It must be set before setlocale, and as
    // it is set in the child, the test process keeps its own environment. Each failure below
    // returns its own number, so the child's exit code tells which step failed.
    setenv("LOCPATH", locales.c_str(), 1);
    if (setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) return 10;
    if (strcmp(localeconv()->decimal_point, ",") != 0) return 11;
    if (strtod("2.5", nullptr) != 2.0) return 12; // the locale is really in force
    Dictionary *dict = Dictionary_Create();
    Dictionary_SetFloat64(dict, "f", 2.5);
    const char *text = nullptr;
    Dictionary_GetText(dict, "f", &text, nullptr);
    if (strcmp(text, "2.5") != 0) return 13;
    DictionaryItem *item = nullptr;
    Dictionary_AddItem(dict, "g", &item);
    Dictionary_ItemSetKind(dict, item, DICTIONARY_KIND_FLOAT64);
    // A point is read as the decimal sign although strtod in this locale stops at it, as the check
    // above has shown.
    Dictionary_ItemSetValue(dict, item, "1234.75", 7);
    double value = 0;
    Dictionary_GetFloat64(dict, "g", &value);
    if (value != 1234.75) return 14;
    Dictionary_ItemSetValue(dict, item, "0,5", 3);
    Dictionary_GetFloat64(dict, "g", &value);
    if (value != 0.0) return 15; // a comma is no decimal point in a document
    // Seven digits, enough for a locale to group them; the text must come out without separators.
    Dictionary_SetInt64(dict, "i", -1234567);
    Dictionary_GetText(dict, "i", &text, nullptr);
    if (strcmp(text, "-1234567") != 0) return 16;
    Dictionary_Release(&dict);
    return 0;
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
}

// A text that starts with t or T means true, so "Test" counts as well, and other texts mean false,
// "1" and "yes" among them. The empty text is neither: it leaves the Boolean at its start value,
// which is why it appears with both.
TEST(DictionaryValues, StoringTextIntoABoolean) {
  struct Case {
    const char *text;
    bool start;
    bool expect;
  } cases[] = {
      {"true", false, true}, {"TRUE", false, true}, {"t", false, true}, {"Test", false, true},
      {"True", false, true}, {"1", true, false},    {"yes", true, false}, {"false", true, false},
      {"", true, true},      {"", false, false},
  };
  for (const Case &c : cases) {
    TestRoot root;
    DictionaryItem *item = nullptr;
    Dictionary_AddBoolean(root, "b", c.start, &item);
    Dictionary_ItemSetValue(root, item, c.text, static_cast<int32_t>(strlen(c.text)));
    // Starts as the opposite of what is expected, so a getter that writes nothing fails the check.
    bool value = !c.expect;
    EXPECT_TRUE(Dictionary_ItemGetBoolean(root, item, &value));
    EXPECT_EQ(value, c.expect) << c.text;
    // The text is turned into the flag and not kept, so a Boolean has no stored text afterwards.
    EXPECT_EQ(item->value, nullptr) << c.text;
  }
}

TEST(DictionaryValues, TextOfEachKind) {
  TestRoot root("{n: null, f: false, t: true, e: \"\", l: [1], d: {}, i: 7}");
  struct Case {
    const char *key;
    bool ok;
    const char *text;
    int32_t length;
  } cases[] = {
      {"n", true, "null", 4}, {"f", true, "false", 5}, {"t", true, "true", 4},
      {"e", true, "", 0},     {"l", false, nullptr, 0}, {"d", false, nullptr, 0},
      {"i", true, "7", 1},    {"missing", false, nullptr, 0},
  };
  for (const Case &c : cases) {
    // Both results start with values that a miss must overwrite, with null and 0. The empty String
    // succeeds with length 0 and a text that isn't null, and so can be told from a missing key.
    const char *text = "x";
    int32_t length = 99;
    EXPECT_EQ(Dictionary_GetText(root, c.key, &text, &length), c.ok) << c.key;
    if (c.text) {
      EXPECT_STREQ(text, c.text) << c.key;
    } else {
      EXPECT_EQ(text, nullptr) << c.key;
    }
    EXPECT_EQ(length, c.length) << c.key;
  }
  // A String without text reads as the empty text.
  const char *text = nullptr;
  EXPECT_TRUE(Dictionary_GetString(root, "e", &text));
  EXPECT_STREQ(text, "");
}

TEST(DictionaryValues, SettersKeepTheKindAndLeaveNullAlone) {
  TestRoot root("{s: \"a\", n: null}");
  DictionaryItem *s = TestDict_Item(root, "s");
  // The item setter writes the number as text and leaves the kind alone, so the String now reads
  // "5". The setters that go by key behave differently and change the kind to their own.
  Dictionary_ItemSetInt64(root, s, 5);
  EXPECT_EQ(Dictionary_ItemGetKind(root, s), DICTIONARY_KIND_STRING);
  const char *text = nullptr;
  Dictionary_ItemGetString(root, s, &text);
  EXPECT_STREQ(text, "5");
  DictionaryItem *n = TestDict_Item(root, "n");
  // A Null takes no value from any of these four setters. Its kind has to be changed first.
  Dictionary_ItemSetString(root, n, "x");
  Dictionary_ItemSetInt64(root, n, 1);
  Dictionary_ItemSetFloat64(root, n, 1.5);
  Dictionary_ItemSetStringFormat(root, n, "%d", 3);
  EXPECT_EQ(n->value, nullptr);
  EXPECT_EQ(Dictionary_ItemGetKind(root, n), DICTIONARY_KIND_NULL);
}

TEST(DictionaryValues, FormattedSetters) {
  TestRoot root;
  Dictionary_SetStringFormat(root, "f", "%s-%d-%lld", "x", 7, static_cast<long long>(1) << 40);
  const char *text = nullptr;
  Dictionary_GetString(root, "f", &text);
  EXPECT_STREQ(text, "x-7-1099511627776");
  // Longer than the stack buffer.
  std::string big(5000, 'q');
  // Five thousand letters and the two angle brackets give a length of 5002. The text must come out
  // whole, not cut to a buffer's size.
  Dictionary_SetStringFormat(root, "f", "<%s>", big.c_str());
  int32_t length = 0;
  Dictionary_GetText(root, "f", &text, &length);
  EXPECT_EQ(length, 5002);
  EXPECT_EQ(std::string(text), "<" + big + ">");
  // A format that yields nothing clears the text.
  Dictionary_SetStringFormat(root, "f", "%s", "");
  EXPECT_EQ(TestDict_Item(root, "f")->value, nullptr);
  Dictionary_GetString(root, "f", &text);
  EXPECT_STREQ(text, "");
}

TEST(DictionaryValues, StringCopiesCutSilently) {
  TestRoot root("{s: \"abcdef\", i: 5}");
  // Room for three bytes and a NUL, so "abcdef" becomes "abc" and the call still returns true. A
  // caller that has to know about the cut must compare lengths itself; the key copy, in contrast,
  // refuses a buffer that is too small.
  char buffer[4] = "zzz";
  EXPECT_TRUE(Dictionary_GetStringCopy(root, "s", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "abc");
  strcpy(buffer, "zz");
  // The number 5 isn't turned into a string: the call fails and empties the buffer, just as it
  // does for a missing key.
  EXPECT_FALSE(Dictionary_GetStringCopy(root, "i", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  strcpy(buffer, "zz");
  EXPECT_FALSE(Dictionary_GetStringCopy(root, "missing", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
}

TEST(DictionaryValues, AddersAndContainerSetters) {
  TestRoot root;
  Dictionary *list = nullptr;
  DictionaryItem *item = nullptr;
  // Adders hand out the child level before its item, while SetList and SetDictionary below take
  // the item first and then the level. The two have different pointer types, so a mix-up fails to
  // compile unless one is null.
  EXPECT_TRUE(Dictionary_AddList(root, "l", &list, &item));
  ASSERT_NE(list, nullptr);
  Dictionary *element = nullptr;
  DictionaryItem *element_item = nullptr;
  EXPECT_TRUE(Dictionary_AddList(list, nullptr, &element, &element_item));
  EXPECT_EQ(TestDict_KeyOf(list, element_item), "(none)");
  Dictionary_AddNull(list, nullptr, nullptr);
  Dictionary_AddInt64(list, nullptr, -3, nullptr);
  Dictionary_AddFloat64(list, nullptr, 0.25, nullptr);
  Dictionary_AddBoolean(list, nullptr, true, nullptr);
  Dictionary_AddString(list, nullptr, "s", nullptr);
  EXPECT_EQ(TestDict_Describe(root), "{l:[[],null,-3,0.25,true,\"s\"]}");
  // An existing List keeps its elements; another kind loses its value.
  Dictionary *again = nullptr;
  DictionaryItem *again_item = nullptr;
  EXPECT_TRUE(Dictionary_SetList(root, "l", &again_item, &again));
  // The key already holds a List, so the same child level comes back with its six elements. Asking
  // for a container of another kind, as for "s" below, replaces the value.
  EXPECT_EQ(again, list);
  EXPECT_EQ(Dictionary_GetCount(again), 6);
  Dictionary_SetString(root, "s", "x");
  Dictionary *d = nullptr;
  EXPECT_TRUE(Dictionary_SetDictionary(root, "s", nullptr, &d));
  EXPECT_EQ(TestDict_Describe(root), "{l:[[],null,-3,0.25,true,\"s\"],s:{}}");
  EXPECT_TRUE(Dictionary_GetList(root, "l", &again));
  // The item exists but is a List, so it counts as a miss and the result is nulled, although it
  // held a level before.
  EXPECT_FALSE(Dictionary_GetDictionary(root, "l", &again));
  EXPECT_EQ(again, nullptr);
  EXPECT_TRUE(Dictionary_GetDictionary(root, "s", &again));
  EXPECT_TRUE(Dictionary_GetListAtIndex(root, 0, &again));
  EXPECT_TRUE(Dictionary_GetDictionaryAtIndex(root, -1, &again));
  EXPECT_FALSE(Dictionary_GetListAtIndex(root, 5, &again));
}

TEST(DictionaryValues, ContainerSettersAtAnIndex) {
  TestRoot root;
  DictionaryItem *item = nullptr;
  Dictionary *child = nullptr;
  // In an empty level -1 names no item, and negative indexes don't make the level grow, so nothing
  // is added.
  EXPECT_FALSE(Dictionary_SetListAtIndex(root, -1, &item, &child));
  EXPECT_EQ(Dictionary_GetCount(root), 0);
  // Index 2 adds three items; the first two stay of Unknown kind and are described as "?". The
  // third is made a Dictionary, and the call with -1 below then finds that same item and turns it
  // into a List.
  EXPECT_TRUE(Dictionary_SetDictionaryAtIndex(root, 2, &item, &child));
  EXPECT_EQ(Dictionary_GetCount(root), 3);
  EXPECT_NE(child, nullptr);
  EXPECT_TRUE(Dictionary_SetListAtIndex(root, -1, &item, &child));
  EXPECT_EQ(TestDict_Describe(root), "{?,?,[]}");
}

// A piece without the key separator becomes a Boolean true, blanks before a key are skipped,
// repeated key separators count as one and an empty piece between others is dropped. So "a=1;
// b==2;;flag" gives a, b and flag, and writing it back gives the tidied "a=1;b=2;flag". An empty
// piece at the very start becomes an item with an empty key.
TEST(DictionaryValues, DelimitedTextParsesAndFormats) {
  struct Case {
    const char *text;
    // 0 means that there are no keys: each piece becomes an unnamed String, as for the words of a
    // status line.
    char key_separator;
    char item_separator;
    const char *tree;
    const char *formatted;
  } cases[] = {
      {"a=1; b==2;;flag", '=', ';', "{a:\"1\",b:\"2\",flag:true}", "a=1;b=2;flag"},
      {"HTTP/1.1 200 OK", 0, ' ', "{\"HTTP/1.1\",\"200\",\"OK\"}", "HTTP/1.1 200 OK"},
      {"HTTP/1.1  200", 0, ' ', "{\"HTTP/1.1\",\"200\"}", "HTTP/1.1 200"},
      {";a=1", '=', ';', "{:true,a:\"1\"}", ";a=1"},
      {"a=1;", '=', ';', "{a:\"1\"}", "a=1"},
      {"k=", '=', ';', "{k:\"\"}", "k="},
      {"", '=', ';', "{}", ""},
  };
  for (const Case &c : cases) {
    TestRoot root;
    EXPECT_TRUE(Dictionary_ParseDelimited(root, c.text, static_cast<int32_t>(strlen(c.text)),
                                          c.key_separator, c.item_separator));
    EXPECT_EQ(TestDict_Describe(root), c.tree) << c.text;
    // Filled beforehand, so that the last row shows that an empty tree writes an empty string and
    // doesn't leave the buffer as it was.
    char buffer[64] = "junk";
    EXPECT_TRUE(Dictionary_FormatDelimited(root, buffer, sizeof(buffer), c.key_separator,
                                           c.item_separator));
    EXPECT_STREQ(buffer, c.formatted) << c.text;
  }
  // Only the given length is read.
  TestRoot root;
  Dictionary_ParseDelimited(root, "a=1;b=2", 3, '=', ';');
  EXPECT_EQ(TestDict_Describe(root), "{a:\"1\"}");
}

TEST(DictionaryValues, FormatDelimitedWritesStringsAndKeyedBooleansOnly) {
  // The number n writes nothing, but its separator stays, hence the "&&". A Boolean writes its key
  // whether it is true or false, so the false f appears just as a true one would, and the unnamed
  // String writes its text alone.
  TestRoot root("{a: \"x\", n: 5, f: false, \"u\", s: \"y\"}");
  char buffer[64];
  Dictionary_FormatDelimited(root, buffer, sizeof(buffer), '=', '&');
  EXPECT_STREQ(buffer, "a=x&&f&u&s=y");
  // Without a key separator the key and the text run together, so a=x becomes "ax".
  Dictionary_FormatDelimited(root, buffer, sizeof(buffer), 0, '&');
  EXPECT_STREQ(buffer, "ax&&f&u&sy");
  // Four characters and a NUL fit, so the output is cut to "a=x&" and still ended properly.
  char small[5];
  Dictionary_FormatDelimited(root, small, sizeof(small), '=', '&');
  EXPECT_STREQ(small, "a=x&");
  char untouched[2] = "z";
  // Size 0 leaves no room even for a NUL: the buffer isn't touched, and the call still succeeds.
  EXPECT_TRUE(Dictionary_FormatDelimited(root, untouched, 0, '=', '&'));
  EXPECT_STREQ(untouched, "z");
}

// ---- Programming errors -----------------------------------------------------------

TEST(DictionaryDeathTest, ProgrammingErrorsEndTheProcess) {
  // In this style gtest starts the test program anew for each death check instead of only forking,
  // so the code up to the check runs again in the new process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TestRoot root("{a: 1}");
  // An object that begins with the common header but carries another class number. The check has
  // to read that number and report both the expected and the found one.
  struct Other {
    ClassObject header;
  } other = {};
  other.header.ClassId = 0x12345678;
  DictionaryItem bad = {};
  // Items have a mark of their own, separate from the levels' class number. The rest of this item
  // is zero, so the mark alone decides.
  bad.magic = 0xdeadbeef;
  EXPECT_DEATH(Dictionary_GetCount(nullptr), "Pointer is NULL");
  EXPECT_DEATH(Dictionary_GetCount(reinterpret_cast<Dictionary *>(&other)),
               "Class mismatch pointer .*expected 0xc1d1faa9 but was 0x12345678");
  EXPECT_DEATH(Dictionary_ItemGetKind(root, &bad),
               "Class mismatch pointer .*expected 0x4139ca17 but was 0xdeadbeef");
  EXPECT_DEATH(Dictionary_ItemGetKind(root, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Dictionary_AddString(root, "k", nullptr, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Dictionary_SetString(root, "k", nullptr), "Pointer is NULL");
  EXPECT_DEATH(Dictionary_FindItem(root, nullptr, nullptr, nullptr), "Pointer is NULL");
  DictionaryItem *item = nullptr;
  // The call before had two null pointers, the key and the result. This one has a valid result, so
  // the null key alone must end the process.
  EXPECT_DEATH(Dictionary_FindItem(root, nullptr, nullptr, &item), "Pointer is NULL");
  EXPECT_DEATH(Dictionary_GetInt64(root, "a", nullptr), "Pointer is NULL");
}

// ---- Trees from outside -------------------------------------------------------------

TEST(DictionarySafety, VeryDeepTreesAreBuiltAndFreedWithoutRecursion) {
  Dictionary *root = Dictionary_Create();
  Dictionary *level = root;
  // With a call per level, freeing a tree this deep would use up an ordinary stack. It has to be
  // done in a loop, and the test ends in a crash if it isn't.
  const int kDepth = 200000;
  // The variable is both the level to add to and the place where the new child is written, so each
  // turn goes one level deeper.
  for (int i = 0; i < kDepth; i++) Dictionary_AddDictionary(level, "a", &level, nullptr);
  Dictionary_AddInt64(level, "leaf", 1, nullptr);
  // The path of the innermost item is longer than any path buffer: refused.
  char path[DICTIONARY_PATH_SIZE] = "x";
  EXPECT_FALSE(Dictionary_GetItemPath(level, level->first, nullptr, path, sizeof(path)));
  EXPECT_STREQ(path, "");
  EXPECT_EQ(Dictionary_Release(&root), 0);
}

TEST(DictionarySafety, ObserversDeepInATreeStillHearRemovals) {
  Dictionary *root = Dictionary_Create();
  std::vector<std::string> log;
  Recorder inner{"inner", &log};
  Recorder outer{"root", &log};
  Dictionary *level = root;
  // Deep enough for the path of the innermost items to be longer than a path can be, as the empty
  // path in the log below shows.
  for (int i = 0; i < 3000; i++) Dictionary_AddDictionary(level, "a", &level, nullptr);
  Dictionary_AddInt64(level, "leaf", 1, nullptr);
  Dictionary_SetRemoveObserver(level, &inner, OnRemove);
  Dictionary_SetRemoveObserver(root, &outer, OnRemove);
  Dictionary_Clear(root);
  // The inner level hears its leaf; the root hears every item, the path of
  // the deepest ones being too long to say.
  ASSERT_EQ(log.size(), 3002u);
  EXPECT_EQ(log[0], "inner remove leaf own=leaf");
  // The removal is announced even though its path can't be given: the path is empty, and the item
  // passed along still says which branch of the root is affected.
  EXPECT_EQ(log[1], "root remove  own=a");
  EXPECT_EQ(log.back(), "root remove a own=a");
  // The inner level went with its item: its slot no longer counts.
  EXPECT_EQ(root->observed_slots, 1);
  // The count on the root includes the slots in use in the tree. Setting a null function frees the
  // slot, so it falls from 1 to 0.
  Dictionary_SetRemoveObserver(root, nullptr, nullptr);
  EXPECT_EQ(root->observed_slots, 0);
  Dictionary_Release(&root);
}

} // namespace

// Large levels answer keyed look-ups through an index; whatever sequence of
// inserts, removals, renames and option changes a level goes through, a
// look-up must find exactly the item a walk of the list finds first.
namespace {

// The measure for the indexed look-ups: it goes through the list by its links and returns the
// first item whose stored key matches under the level's case option. It knows nothing of hash
// prefixes or bracketed positions, so it may only be asked for plain keys.
DictionaryItem *FirstByWalk(Dictionary *level, const char *key) {
  bool sensitive = Dictionary_IsCaseSensitive(level);
  DictionaryItem *it = nullptr;
  for (Dictionary_GetFirstItem(level, &it); it != nullptr;) {
    const char *k = nullptr;
    Dictionary_ItemGetKey(level, it, &k);
    if (k != nullptr && (sensitive ? std::strcmp(k, key) == 0 : strcasecmp(k, key) == 0))
      return it;
    DictionaryItem *next = nullptr;
    Dictionary_ItemGetNext(level, it, &next);
    it = next;
  }
  return nullptr;
}

} // namespace

TEST(DictionaryTree, IndexedLookupsAgreeWithTheListOrder) {
  // Several keys differ only in case. They are one key or two depending on the level's option, and
  // so the first match changes when the option does.
  const char *keys[] = {"alpha", "Alpha", "beta", "BETA", "gamma", "delta", "k0", "K0", "k1"};
  const int key_count = static_cast<int>(sizeof(keys) / sizeof(keys[0]));
  // A fixed seed, so a failing round and step can be reached again on the same library.
  std::srand(7);
  // Round 0 uses the default options, round 1 refuses duplicates, and round 2 switches the case
  // option back and forth while the level is in use.
  for (int round = 0; round < 3; round++) {
    Dictionary *root = Dictionary_Create();
    if (round == 1) Dictionary_SetAllowDuplicates(root, false);
    DictionaryItem *item = nullptr;
    // Enough distinct filler that the level is indexed from the start.
    for (int i = 0; i < 60; i++)
      Dictionary_AppendItem(root, Numbered("filler", i).c_str(), &item);
    for (int step = 0; step < 3000; step++) {
      // Of ten numbers, three append, two insert, two remove, two rename and one switches case in
      // round 2. The removing and renaming branches need a target; without one they fall through.
      int op = std::rand() % 10;
      const char *key = keys[std::rand() % key_count];
      int32_t count = Dictionary_GetCount(root);
      DictionaryItem *target = nullptr;
      if (count > 0) Dictionary_GetItemAtIndex(root, std::rand() % count, nullptr, &target);
      if (op < 3) {
        Dictionary_AppendItem(root, key, &item);
      } else if (op < 5) {
        Dictionary_InsertItem(root, std::rand() % 2 ? target : nullptr, key, &item);
      } else if (op < 7 && target != nullptr) {
        Dictionary_RemoveItem(root, &target);
      } else if (op < 9 && target != nullptr) {
        // One time in five the key is taken away, which must also drop the item from the index
        // without removing it from the list.
        Dictionary_ItemSetKey(root, target, std::rand() % 5 ? key : nullptr);
      } else if (round == 2) {
        Dictionary_SetCaseSensitive(root, !Dictionary_IsCaseSensitive(root));
      }
      // All the keys are looked up after each step, not just the one that was changed, because a
      // change can disturb the place of another key in the index.
      for (const char *probe : keys) {
        DictionaryItem *found = nullptr;
        Dictionary_FindItem(root, probe, nullptr, &found);
        ASSERT_EQ(found, FirstByWalk(root, probe)) << "round " << round << " step " << step
                                                   << " key " << probe;
      }
    }
    Dictionary_Release(&root);
  }
}

namespace {

// A level of 40 keys, f000 to f039: enough for an index, which a first keyed
// read builds.
Dictionary *IndexedLevel(bool case_sensitive = true) {
  Dictionary *root = Dictionary_Create();
  // Set before the items are added, so the keys are stored and indexed under the option they will
  // be looked up with.
  Dictionary_SetCaseSensitive(root, case_sensitive);
  char key[32];
  for (int i = 0; i < 40; i++) {
    std::snprintf(key, sizeof(key), "f%03d", i);
    Dictionary_AddInt64(root, key, i, nullptr);
  }
  DictionaryItem *found = nullptr;
  // Made for its effect only: the callers check that an index exists afterwards.
  Dictionary_FindItem(root, "f000", nullptr, &found);
  return root;
}

} // namespace

// The index compares the key itself, not only its hash: two keys of one
// length whose kept hashes are equal stay apart through adding, removing,
// adding again, duplicating and renaming.
TEST(DictionaryTree, IndexKeepsKeysWithEqualHashesApart) {
  Dictionary *root = IndexedLevel();
  ASSERT_NE(root->key_index, nullptr);
  char key[32];
  std::unordered_map<uint32_t, std::string> seen;
  std::string a;
  std::string b;
  // Looks for two keys with the same 32-bit hash. If the hashes spread evenly, the first repeat is
  // to be expected after some eighty thousand keys, so the bound is ample; it only keeps the loop
  // from running on without end.
  for (int i = 0; b.empty() && i < 4000000; i++) {
    std::snprintf(key, sizeof(key), "c%09d", i);
    // When the hash is already present, emplace adds nothing and returns the earlier entry, which
    // gives the first key of the pair.
    auto [slot, added] = seen.emplace(dictionary_internal::KeyIndex_HashOf(root, key), key);
    if (!added) {
      a = slot->second;
      b = key;
    }
  }
  ASSERT_FALSE(b.empty());
  // A negative value means that the key must be absent. Each step is checked against a walk of the
  // list as well as by the number, so a wrong item with the right key is noticed too.
  auto expect = [&](const char *step, const std::string &name, int64_t value) {
    DictionaryItem *item = nullptr;
    bool present = Dictionary_FindItem(root, name.c_str(), nullptr, &item);
    EXPECT_EQ(item, FirstByWalk(root, name.c_str())) << step << " " << name;
    int64_t read = -1;
    EXPECT_EQ(Dictionary_GetInt64(root, name.c_str(), &read), value >= 0) << step << " " << name;
    if (value >= 0) {
      EXPECT_TRUE(present) << step << " " << name;
      EXPECT_EQ(read, value) << step << " " << name;
    } else {
      EXPECT_EQ(item, nullptr) << step << " " << name;
    }
  };
  DictionaryItem *item_a = nullptr;
  Dictionary_AddInt64(root, a.c_str(), 1, &item_a);
  expect("a added", a, 1);
  expect("a added", b, -1);
  DictionaryItem *item_b = nullptr;
  Dictionary_AddInt64(root, b.c_str(), 2, &item_b);
  expect("b added", a, 1);
  expect("b added", b, 2);
  // After this, a look-up for a meets b's entry with the same hash and must not take it for its
  // own.
  Dictionary_RemoveItem(root, &item_a);
  expect("a removed", a, -1);
  expect("a removed", b, 2);
  Dictionary_AddInt64(root, a.c_str(), 3, &item_a);
  expect("a added again", a, 3);
  expect("a added again", b, 2);
  // A second item with a's key at the end of the level. The first in list order still answers, so
  // the value stays 3.
  DictionaryItem *second_a = nullptr;
  Dictionary_AddInt64(root, a.c_str(), 4, &second_a);
  expect("a twice", a, 3);
  // The index loses the item it had for this key while another one with the key remains. That one,
  // holding 4, must now be found.
  Dictionary_RemoveItem(root, &item_a);
  expect("first a removed", a, 4);
  expect("first a removed", a, 4); // now known to the index
  expect("first a removed", b, 2);
  // Renamed, b comes before the second a: it carries a's first value now.
  Dictionary_ItemSetKey(root, item_b, a.c_str());
  expect("b renamed a", a, 2);
  expect("b renamed a", b, -1);
  // Takes away the later of the two items keyed a. The renamed one comes first in the list and
  // goes on answering with 2.
  Dictionary_RemoveItem(root, &second_a);
  expect("second a removed", a, 2);
  Dictionary_ItemSetKey(root, item_b, b.c_str());
  expect("renamed back", a, -1);
  expect("renamed back", b, 2);
  expect("renamed back", "f039", 39);
  Dictionary_Release(&root);
}

// Look-ups compare the few slots from a key's home at once and leave the rest
// to the ordered search: keys crowded at one home lie past those slots, and
// keys whose home is the table's last slot lie past its end, at its start.
// Each is found, an absent key of the same home is not, also after removals
// moved the others back towards their homes.
TEST(DictionaryTree, IndexFindsKeysPastTheirNearSlots) {
  Dictionary *root = IndexedLevel();
  ASSERT_NE(root->key_index, nullptr);
  char key[32];
  int64_t value = -1;
  // Keys of one home in any table up to 4096 slots: the level's has fewer.
  auto keys_at = [&](uint32_t home, int count) {
    std::vector<std::string> found;
    for (int i = 0; static_cast<int>(found.size()) < count && i < 10000000; i++) {
      std::snprintf(key, sizeof(key), "h%09d", i);
      // Keys that agree in the low twelve bits agree in any fewer of them as well, so they share a
      // home in each smaller table whose size is a power of two.
      if ((dictionary_internal::KeyIndex_HashOf(root, key) & 4095) == home) found.push_back(key);
    }
    return found;
  };
  const struct {
    const char *name;
    // 4095 has its twelve low bits set, so it names the last slot at each of these sizes, 63 in a
    // table of 64 for instance. Keys crowding there have to go on at the table's start.
    uint32_t home;
  } groups[] = {{"crowded", 0x5a5}, {"last slot", 4095}};
  for (const auto &group : groups) {
    SCOPED_TRACE(group.name);
    std::vector<std::string> keys = keys_at(group.home, 8);
    ASSERT_EQ(keys.size(), 8u);
    // The eighth key has the same home but is never added. Looking it up passes over the others
    // and must end in a miss.
    const std::string absent = keys.back();
    keys.pop_back();
    std::vector<DictionaryItem *> items(keys.size());
    for (size_t i = 0; i < keys.size(); i++)
      Dictionary_AddInt64(root, keys[i].c_str(), 1000 + static_cast<int64_t>(i), &items[i]);
    auto expect_all = [&](const char *step) {
      for (size_t i = 0; i < keys.size(); i++) {
        // RemoveItem nulls the entry in items, so the vector itself records which keys are still
        // in the level.
        bool present = items[i] != nullptr;
        int64_t read = -1;
        EXPECT_EQ(Dictionary_GetInt64(root, keys[i].c_str(), &read), present) << step << " " << keys[i];
        EXPECT_EQ(read, present ? 1000 + static_cast<int64_t>(i) : 0) << step << " " << keys[i];
        read = -1;
        EXPECT_EQ(Dictionary_GetInt64Path(root, keys[i].c_str(), &read), present)
            << step << " " << keys[i];
        EXPECT_EQ(read, present ? 1000 + static_cast<int64_t>(i) : 0) << step << " " << keys[i];
      }
      int64_t read = -1;
      EXPECT_FALSE(Dictionary_GetInt64(root, absent.c_str(), &read)) << step;
      EXPECT_FALSE(Dictionary_GetInt64Path(root, absent.c_str(), &read)) << step;
    };
    expect_all("added");
    // Two from the middle of the crowd, so that keys on both sides of each gap remain and must
    // still be reached.
    for (size_t i : {size_t{1}, size_t{4}}) Dictionary_RemoveItem(root, &items[i]);
    expect_all("two removed");
    // Empties the crowd before the next group comes, so each group meets a level with the 40
    // filler keys alone.
    for (size_t i = 0; i < keys.size(); i++)
      if (items[i] != nullptr) Dictionary_RemoveItem(root, &items[i]);
    expect_all("all removed");
  }
  ASSERT_TRUE(Dictionary_GetInt64(root, "f039", &value));
  EXPECT_EQ(value, 39);
  Dictionary_Release(&root);
}

namespace {

// count keys of one length, prefix and digits, that meet in one slot of any
// index up to 4096 slots; with same_tag they carry one tag too, so that only
// their items tell them apart.
std::vector<std::string> KeysOfOneHome(Dictionary *level, char prefix, size_t count,
                                       bool same_tag) {
  std::unordered_map<uint32_t, std::vector<std::string>> groups;
  char key[32];
  for (int i = 0; i < 4000000; i++) {
    std::snprintf(key, sizeof(key), "%c%09d", prefix, i);
    // The low twelve bits are the home in a table of 4096 slots and contain the home in each
    // smaller one.
    uint32_t group = dictionary_internal::KeyIndex_HashOf(level, key) & 4095;
    // The tag is placed above the twelve home bits, so that keys share a group only if both agree.
    if (same_tag) group |= dictionary_internal::KeyIndex_TagOf(level, key) << 12;
    std::vector<std::string> &keys = groups[group];
    keys.push_back(key);
    if (keys.size() == count) return keys;
  }
  // Reached only if no group filled up. The callers check the number of keys and stop there, since
  // the test would prove nothing without them.
  return {};
}

// Each key reads as expected (a negative value for none) by key, by path and
// as the first item a walk finds.
void ExpectReads(Dictionary *level, const std::vector<std::string> &keys,
                 const std::vector<int64_t> &values, const std::string &step) {
  for (size_t i = 0; i < keys.size(); i++) {
    const char *key = keys[i].c_str();
    bool present = values[i] >= 0;
    int64_t read = -1;
    EXPECT_EQ(Dictionary_GetInt64(level, key, &read), present) << step << " " << key;
    // A miss writes 0, so the -1 set before must be gone in either case.
    EXPECT_EQ(read, present ? values[i] : 0) << step << " " << key;
    read = -1;
    EXPECT_EQ(Dictionary_GetInt64Path(level, key, &read), present) << step << " " << key;
    EXPECT_EQ(read, present ? values[i] : 0) << step << " " << key;
    DictionaryItem *item = nullptr;
    EXPECT_EQ(Dictionary_FindItem(level, key, nullptr, &item), present) << step << " " << key;
    // Checked for absent keys too: both ways must then give null.
    EXPECT_EQ(item, FirstByWalk(level, key)) << step << " " << key;
  }
}

} // namespace

// A slot keeps a few bits of the hash and the key's length: keys of one home,
// one length and one tag look alike to the index, and only the key on the item
// tells them apart, through adding, duplicating, removing and adding again,
// with either case option.
TEST(DictionaryTree, IndexTellsApartKeysOfOneTag) {
  for (bool sensitive : {true, false}) {
    SCOPED_TRACE(sensitive ? "case-sensitive" : "case-insensitive");
    Dictionary *root = IndexedLevel(sensitive);
    ASSERT_NE(root->key_index, nullptr);
    int64_t value = -1;
    std::vector<std::string> keys = KeysOfOneHome(root, 't', 3, true);
    ASSERT_EQ(keys.size(), 3u);
    if (!sensitive) keys[2][0] = 'T'; // the same key to the level, and the same tag
    DictionaryItem *a = nullptr;
    DictionaryItem *b = nullptr;
    DictionaryItem *second_a = nullptr;
    DictionaryItem *c = nullptr;
    Dictionary_AddInt64(root, keys[0].c_str(), 1, &a);
    ExpectReads(root, keys, {1, -1, -1}, "a added");
    Dictionary_AddInt64(root, keys[1].c_str(), 2, &b);
    ExpectReads(root, keys, {1, 2, -1}, "b added");
    // The second item with the key comes later in the list and stays hidden behind the first until
    // that one is removed further down.
    Dictionary_AddInt64(root, keys[0].c_str(), 3, &second_a);
    ExpectReads(root, keys, {1, 2, -1}, "a twice");
    Dictionary_RemoveItem(root, &b);
    ExpectReads(root, keys, {1, -1, -1}, "b removed");
    Dictionary_AddInt64(root, keys[1].c_str(), 4, &b);
    ExpectReads(root, keys, {1, 4, -1}, "b added again");
    Dictionary_RemoveItem(root, &a);
    ExpectReads(root, keys, {3, 4, -1}, "first a removed");
    ExpectReads(root, keys, {3, 4, -1}, "first a removed, known to the index");
    Dictionary_AddInt64(root, keys[2].c_str(), 5, &c);
    ExpectReads(root, keys, {3, 4, 5}, "c added");
    // c now has b's key but stands behind b, so b's 4 still answers and c's old name is gone. Once
    // b is removed, c's 5 comes forward.
    Dictionary_ItemSetKey(root, c, keys[1].c_str());
    ExpectReads(root, keys, {3, 4, -1}, "c renamed b");
    Dictionary_RemoveItem(root, &b);
    ExpectReads(root, keys, {3, 5, -1}, "first b removed");
    Dictionary_RemoveItem(root, &second_a);
    Dictionary_RemoveItem(root, &c);
    ExpectReads(root, keys, {-1, -1, -1}, "all removed");
    ASSERT_TRUE(Dictionary_GetInt64(root, "f039", &value));
    EXPECT_EQ(value, 39);
    Dictionary_Release(&root);
  }
}

// Keys crowded at one home, some of one tag, stay found while the table
// doubles again and again under them and after most of the level went.
TEST(DictionaryTree, IndexKeepsCrowdedKeysThroughGrowth) {
  Dictionary *root = IndexedLevel();
  ASSERT_NE(root->key_index, nullptr);
  char key[32];
  int64_t value = -1;
  std::vector<std::string> keys = KeysOfOneHome(root, 'h', 12, false);
  std::vector<std::string> tagged = KeysOfOneHome(root, 't', 3, true);
  ASSERT_EQ(keys.size(), 12u);
  ASSERT_EQ(tagged.size(), 3u);
  keys.insert(keys.end(), tagged.begin(), tagged.end());
  // The last of each group stays absent.
  std::vector<int64_t> values(keys.size(), -1);
  for (size_t i = 0; i < keys.size(); i++) {
    // Leaves out number 11, the last of the twelve, and number 14, the last of the tagged three.
    // Their values stay -1, so ExpectReads checks them as absent among thirteen neighbours that
    // are present.
    if (i == 11 || i + 1 == keys.size()) continue;
    values[i] = 1000 + static_cast<int64_t>(i);
    Dictionary_AddInt64(root, keys[i].c_str(), values[i], nullptr);
  }
  ExpectReads(root, keys, values, "crowded");
  const int fillers = 20000;
  for (int i = 0; i < fillers; i++) {
    std::snprintf(key, sizeof(key), "g%05d", i);
    Dictionary_AddInt64(root, key, i, nullptr);
    // True for i = 0, 1, 3, 7, 15 and so on, so the costly full check runs about fifteen times,
    // each time after the number of fillers has doubled. The label counts the 40 first keys and i
    // + 1 fillers.
    if ((i & (i + 1)) == 0) ExpectReads(root, keys, values, "grown to " + std::to_string(i + 41));
  }
  ExpectReads(root, keys, values, "grown");
  // Removes the even fillers. The odd ones are read back at the end to show that the removals left
  // them alone.
  for (int i = 0; i < fillers; i += 2) {
    std::snprintf(key, sizeof(key), "g%05d", i);
    ASSERT_TRUE(Dictionary_Remove(root, key)) << key;
  }
  ExpectReads(root, keys, values, "half the fillers removed");
  // Out and back in, one at a time: each comes back to the crowd.
  for (size_t i = 0; i < keys.size(); i++) {
    if (values[i] < 0) continue;
    ASSERT_TRUE(Dictionary_Remove(root, keys[i].c_str())) << keys[i];
    int64_t kept = values[i];
    values[i] = -1;
    ExpectReads(root, keys, values, "removed " + keys[i]);
    // One more than before, so that a read which still finds the removed item gives the old number
    // and fails.
    values[i] = kept + 1;
    Dictionary_AddInt64(root, keys[i].c_str(), values[i], nullptr);
    ExpectReads(root, keys, values, "added again " + keys[i]);
  }
  for (int i = 1; i < fillers; i += 2) {
    std::snprintf(key, sizeof(key), "g%05d", i);
    ASSERT_TRUE(Dictionary_GetInt64(root, key, &value)) << key;
    ASSERT_EQ(value, i);
  }
  Dictionary_Release(&root);
}

// Keyed and one-key path reads on an indexed level answer as on a small level
// holding the same items first, which is walked: hash prefixes, positions,
// dotted, escaped, empty, duplicated and differently cased keys, with either
// case option and hash-prefix mode.
TEST(DictionaryTree, IndexedReadsAnswerAsWalkedOnes) {
  // The keys are chosen for the characters that mean something in a path or a prefix: dots,
  // brackets, backslashes and '#'. The values are the item numbers from 1 on, so a wrong match
  // shows which item was taken.
  const struct {
    const char *key;
    int64_t value;
  } items[] = {{"plain", 1}, {"", 2},      {"a.b", 3},          {"[0]", 4},
               {"dup", 5},   {"dup", 6},   {"Mixed", 7},        {"#hashed", 8},
               {".dot", 9},  {"]x", 10},   {"back\\slash", 11}, {"a", 12}};
  const char *probes[] = {"plain", "PLAIN",  "",           "#",        "#plain",      ".plain",
                          "a.b",   "a",      "a.",         "[0]",      "[1]",         "[",
                          "dup",   "DUP",    "Mixed",      "mixed",    "hashed",      "#hashed",
                          "##hashed", ".dot", "dot",       "]x",       "back\\slash", "back\\\\slash",
                          "missing"};
  for (bool case_sensitive : {true, false}) {
    for (bool hash_prefix : {false, true}) {
      SCOPED_TRACE(std::string(case_sensitive ? "exact" : "any case") +
                   (hash_prefix ? ", hash prefixes" : ""));
      Dictionary *small = Dictionary_Create();
      Dictionary *large = Dictionary_Create();
      for (Dictionary *level : {small, large}) {
        // Both options are set before the items are added, because the hash-prefix mode decides
        // how a key is stored: "#hashed" becomes "hashed" with a flag when it is on.
        Dictionary_SetCaseSensitive(level, case_sensitive);
        Dictionary_SetHashPrefixMode(level, hash_prefix);
        for (const auto &item : items) Dictionary_AddInt64(level, item.key, item.value, nullptr);
      }
      char key[32];
      // The fillers come after the twelve items, so positions such as "[1]" and the first of two
      // equal keys mean the same items in both levels.
      for (int i = 0; i < 60; i++) {
        std::snprintf(key, sizeof(key), "filler%02d", i);
        Dictionary_AddInt64(large, key, -1, nullptr);
      }
      int64_t value = 0;
      Dictionary_GetInt64(large, "filler00", &value);
      // The comparison is only worth something if the large level has an index and the small one
      // has none.
      ASSERT_NE(large->key_index, nullptr);
      ASSERT_EQ(small->key_index, nullptr);
      for (const char *probe : probes) {
        int64_t want = -1;
        int64_t got = -1;
        EXPECT_EQ(Dictionary_GetInt64(large, probe, &got), Dictionary_GetInt64(small, probe, &want))
            << probe;
        EXPECT_EQ(got, want) << probe;
        // Both are set back to the same value, so that a call which wrote nothing would show as a
        // difference only if the other one did write.
        want = got = -1;
        EXPECT_EQ(Dictionary_GetInt64Path(large, probe, &got),
                  Dictionary_GetInt64Path(small, probe, &want))
            << probe;
        EXPECT_EQ(got, want) << probe;
        const char *text_large = nullptr;
        const char *text_small = nullptr;
        EXPECT_EQ(Dictionary_GetString(large, probe, &text_large),
                  Dictionary_GetString(small, probe, &text_small))
            << probe;
      }
      Dictionary_Release(&small);
      Dictionary_Release(&large);
    }
  }
}

// Keyed and one-key path reads on an indexed level compare the whole key:
// keys that share their first word or words and differ after it, or differ
// only in length, or only in case, each read their own value, and every key
// one byte different, shorter or longer reads as absent unless the level
// holds it. Removed and renamed keys read as absent and their new names as
// present.
TEST(DictionaryTree, IndexedReadsCompareTheWholeKey) {
  const std::string long_key(DICTIONARY_MAX_KEY_LENGTH, 'x');
  // The three longest keys have equal length and differ only in the last byte or in the middle. A
  // comparison that stops early or looks at the two ends alone would confuse them.
  std::string long_other = long_key;
  long_other.back() = 'y';
  std::string long_middle = long_key;
  long_middle[DICTIONARY_MAX_KEY_LENGTH / 2] = 'y';
  const std::vector<std::string> keys = {
      "a",          "ab",          "abc",          "abcd",          "abce",
      "abcde",      "abcdefg",     "abcdefgh",     "abcdefgi",      "abcdefgh1",
      "abcdefgh12", "abcdefghi",   "Abcdefgh",     "0123456789abcdef", "0123456789abcdeg",
      "0123456789abcdef0",        "0123456789abcdef01",           long_key.substr(1),
      long_key,     long_other,    long_middle};
  Dictionary *root = Dictionary_Create();
  std::unordered_map<std::string, int64_t> model;
  for (size_t i = 0; i < keys.size(); i++) {
    // The values tell the keys apart, and the fillers get 0 and negative numbers. filler0 holds 0,
    // the same number a miss writes, so the returned success has to be compared as well.
    Dictionary_AddInt64(root, keys[i].c_str(), static_cast<int64_t>(i) * 1000 + 7, nullptr);
    model[keys[i]] = static_cast<int64_t>(i) * 1000 + 7;
  }
  for (int i = 0; i < 40; i++) {
    Dictionary_AddInt64(root, Numbered("filler", i).c_str(), -i, nullptr);
    model[Numbered("filler", i)] = -i;
  }
  int64_t value = 0;
  ASSERT_TRUE(Dictionary_GetInt64(root, "a", &value));
  ASSERT_NE(root->key_index, nullptr);
  auto expect_reads = [&](const char *step) {
    std::vector<std::string> probes;
    for (const std::string &key : keys) {
      probes.push_back(key);
      probes.push_back(key + "z");
      probes.push_back(key.substr(0, key.size() - 1));
      for (size_t at = 0; at < key.size(); at++) {
        std::string other = key;
        // Changes the lowest bit of one byte. The result is sometimes another key of the level:
        // "abcd" becomes "abce". The model therefore decides what is expected, not the fact that
        // the key was altered.
        other[at] = static_cast<char>(other[at] ^ 1);
        probes.push_back(other);
      }
    }
    for (const auto &entry : model) probes.push_back(entry.first);
    for (const std::string &probe : probes) {
      // Cutting the one-letter key "a" leaves the empty string, which is no key to look up here.
      if (probe.empty()) continue;
      auto known = model.find(probe);
      bool present = known != model.end();
      int64_t read = -1;
      EXPECT_EQ(Dictionary_GetInt64(root, probe.c_str(), &read), present) << step << " " << probe;
      EXPECT_EQ(read, present ? known->second : 0) << step << " " << probe;
      read = -1;
      EXPECT_EQ(Dictionary_GetInt64Path(root, probe.c_str(), &read), present)
          << step << " " << probe;
      EXPECT_EQ(read, present ? known->second : 0) << step << " " << probe;
    }
  };
  expect_reads("added");
  // Every other key removed, the rest renamed one byte longer.
  for (size_t i = 0; i < keys.size(); i++) {
    DictionaryItem *item = TestDict_Item(root, keys[i].c_str());
    ASSERT_NE(item, nullptr) << keys[i];
    // The value is remembered before the old name leaves the model, as it moves to the new name
    // with the item.
    int64_t kept = model[keys[i]];
    model.erase(keys[i]);
    if (i % 2 == 0) {
      Dictionary_RemoveItem(root, &item);
    } else if (keys[i].size() < DICTIONARY_MAX_KEY_LENGTH) {
      std::string renamed = keys[i];
      renamed += '~';
      Dictionary_ItemSetKey(root, item, renamed.c_str());
      model[renamed] = kept;
    } else {
      // Reached for a key that already has the greatest length: one more byte would be cut off
      // again, so the item keeps its name and goes back into the model.
      model[keys[i]] = kept;
    }
  }
  expect_reads("removed and renamed");
  Dictionary_Release(&root);
}

// Keys added, removed, renamed and added again in a large level, with either
// case option: every look-up finds what a record kept beside it says. The
// index is built early, so it grows with the level: in the larger level past
// the size where its table is filled densely.
TEST(DictionaryTree, IndexFollowsRemovalsRenamesAndReAdds) {
  // The smaller size leaves out every second name at first, the larger every eighth, so that later
  // steps find names to add and free names to rename to. A full check reads each name, so it runs
  // less often at the larger size.
  const struct {
    int names;
    int absent_every; // of the names, every n-th is left out at first
    int check_every;  // steps between full checks
  } sizes[] = {{3000, 2, 1000}, {64000, 8, 5000}};
  auto upper = [](std::string text) {
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  };
  for (const auto &size : sizes) {
    std::vector<std::string> names;
    for (int i = 0; i < size.names; i++) names.push_back(Numbered("name", i));
    for (bool sensitive : {true, false}) {
      SCOPED_TRACE(std::to_string(size.names) +
                   (sensitive ? " keys, case-sensitive" : " keys, case-insensitive"));
      Dictionary *root = Dictionary_Create();
      Dictionary_SetCaseSensitive(root, sensitive);
      // Maps the name in small letters to the item it must lead to. Identity is compared, so a
      // look-up that finds an older item with the same key fails.
      std::unordered_map<std::string, DictionaryItem *> model;
      std::srand(11);
      auto add = [&](int j, int64_t value) {
        // Without case, half the keys are stored in capitals and looked up in small letters.
        std::string stored = !sensitive && j % 2 == 1 ? upper(names[j]) : names[j];
        DictionaryItem *item = nullptr;
        // Names are unique in the model and an add happens only for a name that is absent, so the
        // level never holds two items with the same key here.
        Dictionary_AddInt64(root, stored.c_str(), value, &item);
        model[names[j]] = item;
      };
      auto check = [&](int step) {
        for (const std::string &name : names) {
          auto expected = model.find(name);
          DictionaryItem *found = nullptr;
          Dictionary_FindItem(root, name.c_str(), nullptr, &found);
          ASSERT_EQ(found, expected == model.end() ? nullptr : expected->second)
              << "step " << step << " " << name;
          if (!sensitive) {
            // Without case the capitals must lead to the same item, however the key was stored.
            Dictionary_FindItem(root, upper(name).c_str(), nullptr, &found);
            ASSERT_EQ(found, expected == model.end() ? nullptr : expected->second)
                << "step " << step << " " << upper(name);
          }
        }
      };
      for (int j = 0; j < size.names; j++) {
        // With 2 the odd names are left out, with 8 the names 7, 15, 23 and so on.
        if (j % size.absent_every == size.absent_every - 1) continue;
        add(j, j);
        if (j != 60) continue;
        DictionaryItem *first = nullptr;
        // By now 31 or 54 items are in, depending on the size, enough for an index. From this
        // look-up on it has to follow each add instead of being built once over the finished
        // level.
        ASSERT_TRUE(Dictionary_FindItem(root, names[0].c_str(), nullptr, &first));
        ASSERT_NE(root->key_index, nullptr); // kept up to date from here on
      }
      check(-1);
      for (int step = 0; step < 20000; step++) {
        int j = std::rand() % size.names;
        auto known = model.find(names[j]);
        if (known == model.end()) {
          add(j, step);
        } else if (std::rand() % 3 == 0) {
          int k = std::rand() % size.names;
          // Renaming to a name in use would make a duplicate, which the model can't represent.
          // Such a step does nothing, and as it leaves the loop body early, it also passes over
          // the full check if one was due.
          if (model.count(names[k]) != 0) continue;
          DictionaryItem *item = known->second;
          // Removed from the model before the entry for the new name is made, with the item
          // pointer saved first: inserting into the map can invalidate the iterator.
          model.erase(known);
          Dictionary_ItemSetKey(root, item, names[k].c_str());
          model[names[k]] = item;
        } else {
          DictionaryItem *item = known->second;
          model.erase(known);
          Dictionary_RemoveItem(root, &item);
        }
        if (step % size.check_every == size.check_every - 1) check(step);
      }
      // Look-ups can't show an item left behind without a name that is asked for, so the number of
      // items is compared as well.
      EXPECT_EQ(Dictionary_GetCount(root), static_cast<int32_t>(model.size()));
      Dictionary_Release(&root);
    }
  }
}

// Added numbers keep their text in the item's block. Each way of changing
// the number gives every reader the new value, and the value observers the
// text it had.
TEST(DictionaryValues, ANumberChangedInPlaceReadsBackTheNewValue) {
  struct Case {
    const char *name;
    // Changes the number through one of the setters. It gets both the level and the item, so that
    // setters by key and setters by item fit the same table.
    void (*change)(Dictionary *, DictionaryItem *);
    // False only for SetString, which makes the item a String. SetFloat64 keeps it a number, and
    // 2.5 reads as the whole number 2.
    bool number_ok;
    int64_t value;
    const char *text;
    const char *heard; // the value observer's line
  } cases[] = {
      {"ItemSetInt64", [](Dictionary *d, DictionaryItem *i) { Dictionary_ItemSetInt64(d, i, -77); },
       true, -77, "-77", "root value n old=41"},
      {"SetInt64",
       [](Dictionary *d, DictionaryItem *) { Dictionary_SetInt64(d, "n", 123456789012LL); }, true,
       123456789012LL, "123456789012", "root value n old=41"},
      {"SetInt64Path", [](Dictionary *d, DictionaryItem *) { Dictionary_SetInt64Path(d, "n", 5); },
       true, 5, "5", "root value n old=41"},
      {"ItemSetValue",
       [](Dictionary *d, DictionaryItem *i) { Dictionary_ItemSetValue(d, i, "0x10", 4); }, true,
       16, "0x10", "root value n old=41"},
      {"ItemSetString",
       [](Dictionary *d, DictionaryItem *i) { Dictionary_ItemSetString(d, i, "9"); }, true, 9,
       "9", "root value n old=41"},
      {"SetFloat64", [](Dictionary *d, DictionaryItem *) { Dictionary_SetFloat64(d, "n", 2.5); },
       true, 2, "2.5", "root value n old=(null)"},
      {"SetString", [](Dictionary *d, DictionaryItem *) { Dictionary_SetString(d, "n", "12"); },
       false, 0, "12", "root value n old=(null)"},
  };
  // A short level is walked, a long one goes through its index.
  for (int fillers : {0, 40}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + Numbered(" after ", fillers) + " items");
      Dictionary *root = Dictionary_Create();
      for (int i = 0; i < fillers; i++)
        Dictionary_AddInt64(root, Numbered("f", i).c_str(), i, nullptr);
      DictionaryItem *item = nullptr;
      ASSERT_TRUE(Dictionary_AddInt64(root, "n", 41, &item));
      int64_t value = 0;
      ASSERT_TRUE(Dictionary_GetInt64(root, "n", &value));
      EXPECT_EQ(value, 41);
      std::vector<std::string> log;
      Recorder recorder{"root", &log};
      // Set after the item was added, so the log holds the change alone and none of the building
      // up.
      Dictionary_SetValueObserver(root, &recorder, OnValue);
      c.change(root, item);
      // The setters must change the item that is there. A replaced item or a second one with the
      // key would show here or in the count.
      EXPECT_EQ(TestDict_Item(root, "n"), item);
      EXPECT_EQ(Dictionary_GetCount(root), fillers + 1);
      value = -1;
      EXPECT_EQ(Dictionary_GetInt64(root, "n", &value), c.number_ok);
      EXPECT_EQ(value, c.value);
      value = -1;
      EXPECT_EQ(Dictionary_GetInt64Path(root, "n", &value), c.number_ok);
      EXPECT_EQ(value, c.value);
      value = -1;
      EXPECT_EQ(Dictionary_ItemGetInt64(root, item, &value), c.number_ok);
      EXPECT_EQ(value, c.value);
      const char *text = nullptr;
      EXPECT_TRUE(Dictionary_GetText(root, "n", &text, nullptr));
      EXPECT_STREQ(text, c.text);
      // Exactly one line for each way. Setters that keep the kind report the old text 41;
      // SetFloat64 and SetString change the kind first, which drops the text in silence, so they
      // report a null old text.
      EXPECT_EQ(log, std::vector<std::string>{c.heard});
      Dictionary_Release(&root);
    }
  }
}
