// Dictionary paths: the grammar, resolution order and misses of
// Dictionary_FindPath, creating levels, typed access by path, and hostile
// paths.
#include "core/dictionary.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/dictionary_text.h"

namespace {

// Names what a path found: its path from the root, then its text or, for a
// container, its contents; "-" when nothing was found.
std::string Resolve(Dictionary *dict, const char *path) {
  Dictionary *level = reinterpret_cast<Dictionary *>(1);
  DictionaryItem *item = reinterpret_cast<DictionaryItem *>(1);
  if (!Dictionary_FindPath(dict, path, &level, &item)) {
    EXPECT_EQ(level, nullptr);
    EXPECT_EQ(item, nullptr);
    return "-";
  }
  char where[DICTIONARY_PATH_SIZE];
  Dictionary_GetItemPath(level, item, nullptr, where, sizeof(where));
  Dictionary *child = nullptr;
  if (Dictionary_ItemGetChild(level, item, &child)) return where + TestDict_Describe(child);
  const char *text = nullptr;
  int32_t length = 0;
  if (!Dictionary_ItemGetText(level, item, &text, &length)) return std::string(where) + "=?";
  return std::string(where) + "=" + std::string(text, static_cast<size_t>(length));
}

struct PathCase {
  const char *path;
  const char *expect;
};

void ExpectPaths(const char *tree, const PathCase *cases, size_t count,
                 bool case_sensitive = true) {
  // The option is set before the tree is built: child levels take it when made.
  TestRoot root;
  Dictionary_SetCaseSensitive(root, case_sensitive);
  TestDict_Fill(root, tree);
  for (size_t i = 0; i < count; i++)
    EXPECT_EQ(Resolve(root, cases[i].path), cases[i].expect) << "path: " << cases[i].path;
}

TEST(DictionaryPath, GrammarOfKeysPositionsAndMoves) {
  const PathCase cases[] = {
      {"a.b[1].c", "a.b[1].c=1"},
      {"a.b.[1].c", "a.b[1].c=1"},
      {"a.b[1]c", "a.b[1].c=1"},
      {"a..b[1].c", "a.b[1].c=1"},
      {"a.b[1].c.", "a.b[1].c=1"},
      {"a.b[1]..c", "a.b[1].c=1"},
      {"a.b[-1].c", "a.b[1].c=1"},
      {"a.b[1]", "a.b[1]{c:1}"},
      {"a.b[0]", "a.b[0]=x"},
      {"a.b[]", "a.b[0]=x"},
      {"a.b[-]", "a.b[0]=x"},
      {"a.b[-2]", "a.b[0]=x"},
      {"a.b[2]", "-"},
      {"a.b[-3]", "-"},
      {"a.b[0].c", "-"}, // the element is no container
      {"a.b[1.5].c", "-"}, // "." ends the selector: [1 then a key 5
      {"a.b[1\\.5].c", "a.b[1].c=1"},
      {"[0]", "a{b:[\"x\",{c:1}]}"},
      {"[0].b[0]", "a.b[0]=x"},
      {"#a.b[1].#c", "a.b[1].c=1"},
      {".a.b", "a.b[\"x\",{c:1}]"},
      {"A.b", "-"},
      {"a.missing", "-"},
      {"missing", "-"},
      {"", "-"},
      {"l[last-child].m", "l[2].m=3"},
      {"l[LAST-CHILD]", "l[2]{m:3}"},
      {"l[last-child][next]", "-"}, // the last element has nothing after it
      {"a[next]", "x.y{z:\"deep\"}"},
      {"a[next].z", "x.y.z=deep"},
      {"a.b[next]", "-"},       // b is the last item of a
      {"a.b[1][next]", "-"},    // the element is the last of the List
      {"l[0][next]", "-"},      // a number has no level to leave
      {"[next]", "-"},          // a root has no owner
      {"a[bogus]", "-"},
      {"a[nextx]", "-"},
  };
  ExpectPaths("{a: {b: [x, {c: 1}]}, \"x.y\": {z: deep}, l: [10, 20, {m: 3}], n: null}", cases,
              std::size(cases));
}

TEST(DictionaryPath, KeysThatContainDotsAndEscapes) {
  const PathCase cases[] = {
      {"x.y", "x.y{z:\"deep\"}"},
      {"x.y.z", "x.y.z=deep"},
      {"x.y[0]", "-"}, // a dotted key is only reached before "." or the end
      {"x\\.y.z", "x.y.z=deep"},
      {"a\\.b", "a.b=dotted"},
      {"a.b", "a.b=plain"},     // the item a comes first and holds b
      {"p.q.r", "p.q.r=1"},     // key "p.q" holding r
      {"br\\[ack\\]", "br[ack]=2"},
      {"back\\slash", "back\\slash=3"}, // a backslash before another character stays
  };
  ExpectPaths("{a: {b: plain}, \"a.b\": dotted, \"x.y\": {z: deep}, \"p.q\": {r: 1}, "
              "\"br[ack]\": 2, \"back\\\\slash\": 3}",
              cases, std::size(cases));
}

// A segment is read whole up to its buffer's limit, whether it is copied at
// once or character by character (when it holds an escape), on a level short
// enough to be walked and on one large enough to be indexed.
TEST(DictionaryPath, SegmentsUpToTheirLimitWithAndWithoutEscapes) {
  const std::string longest(DICTIONARY_SEGMENT_SIZE - 1, 'k');
  const std::string dotted = "d." + std::string(DICTIONARY_SEGMENT_SIZE - 3, 'd');
  const std::string escaped = "d\\." + std::string(DICTIONARY_SEGMENT_SIZE - 3, 'd');
  const struct {
    std::string path;
    std::string expect;
  } cases[] = {
      {longest, longest + "=1"},
      {longest + ".x", "-"},
      {longest + "k", "-"}, // one more than a segment holds
      {escaped, dotted + "{x:2}"},
      {escaped + ".x", dotted + ".x=2"},
      {escaped + "d", "-"},
  };
  for (int fillers : {0, 40}) {
    TestRoot root;
    for (int i = 0; i < fillers; i++)
      Dictionary_AddInt64(root, ("f" + std::to_string(i)).c_str(), i, nullptr);
    Dictionary_AddInt64(root, longest.c_str(), 1, nullptr);
    Dictionary *child = nullptr;
    Dictionary_AddDictionary(root, dotted.c_str(), &child, nullptr);
    Dictionary_AddInt64(child, "x", 2, nullptr);
    for (const auto &c : cases)
      EXPECT_EQ(Resolve(root, c.path.c_str()), c.expect)
          << "path " << c.path << " after " << fillers << " items";
  }
}

TEST(DictionaryPath, DuplicateKeysAreTriedInOrder) {
  {
    const PathCase cases[] = {{"a.b", "a.b=2"}, {"a.x", "a.x=1"}, {"a", "a{x:1}"}};
    ExpectPaths("{a: {x: 1}, a: {b: 2}}", cases, std::size(cases));
  }
  {
    // The first a is no container: the search ends there.
    const PathCase cases[] = {{"a.b", "-"}, {"a", "a=s"}};
    ExpectPaths("{a: s, a: {b: 1}}", cases, std::size(cases));
  }
  {
    // Below a position, a miss is final.
    const PathCase cases[] = {{"[0].b", "-"}, {"[1].b", "a.b=1"}};
    ExpectPaths("{a: {x: 1}, a: {b: 1}}", cases, std::size(cases));
  }
}

TEST(DictionaryPath, KeyValueSelectors) {
  const char *tree = "{items: {item: {\"-id\": 3, value: three}, item: {\"-id\": 5, name: other}, "
                     "item: {\"-id\": 5, value: five}}, top: {k: v, n: 7}, k: v}";
  const PathCase cases[] = {
      {"items.item[-id=3].value", "items.item.value=three"},
      {"items.item[-id=5].name", "items.item.name=other"},
      // The first entry with -id 5 has no value: the next one that has is found.
      {"items.item[-id=5].value", "items.item.value=five"},
      {"items.item[-id=5]", "items.item{-id:5,name:\"other\"}"},
      {"items.item[-id=5][value=five]", "items.item{-id:5,value:\"five\"}"},
      {"items.item[-id=4]", "-"},
      {"items.item[-ID=5]", "-"},
      {"items.item[-id=5].missing", "-"},
      {"top[k=v]", "top{k:\"v\",n:7}"},
      {"top[k=v][n=7]", "top{k:\"v\",n:7}"},
      {"top[n=7].k", "top.k=v"},
      {"top[k=V]", "-"},
      {"top[k=]", "-"},
      {"top[=v]", "-"},
      {"[k=v]", "-"}, // the root has no owner to give
  };
  ExpectPaths(tree, cases, std::size(cases));
  const PathCase folded[] = {
      {"ITEMS.Item[-ID=5].VALUE", "items.item.value=five"},
      {"top[K=V]", "top{k:\"v\",n:7}"},
  };
  ExpectPaths(tree, folded, std::size(folded), false);
}

// The level given with the item is the one that holds it, so a caller can
// remove what a path names.
TEST(DictionaryPath, RemovingWhatAPathNames) {
  const char *tree = "{a: {b: [x, {c: 1}]}, \"x.y\": {z: 2}, d: {k: 1}, d: {k: 2, m: 3}, "
                     "items: {item: {\"-id\": 1, v: a}, item: {\"-id\": 2, v: b}}}";
  struct Case {
    const char *path;
    const char *after;
  } cases[] = {
      {"a.b[1].c", "{a:{b:[\"x\",{}]},x.y:{z:2},d:{k:1},d:{k:2,m:3},"
                   "items:{item:{-id:1,v:\"a\"},item:{-id:2,v:\"b\"}}}"},
      {"a.b[0]", "{a:{b:[{c:1}]},x.y:{z:2},d:{k:1},d:{k:2,m:3},"
                 "items:{item:{-id:1,v:\"a\"},item:{-id:2,v:\"b\"}}}"},
      {"a.b[last-child]", "{a:{b:[\"x\"]},x.y:{z:2},d:{k:1},d:{k:2,m:3},"
                          "items:{item:{-id:1,v:\"a\"},item:{-id:2,v:\"b\"}}}"},
      {"x.y.z", "{a:{b:[\"x\",{c:1}]},x.y:{},d:{k:1},d:{k:2,m:3},"
                "items:{item:{-id:1,v:\"a\"},item:{-id:2,v:\"b\"}}}"},
      {"d.m", "{a:{b:[\"x\",{c:1}]},x.y:{z:2},d:{k:1},d:{k:2},"
              "items:{item:{-id:1,v:\"a\"},item:{-id:2,v:\"b\"}}}"},
      {"items.item[-id=2]", "{a:{b:[\"x\",{c:1}]},x.y:{z:2},d:{k:1},d:{k:2,m:3},"
                            "items:{item:{-id:1,v:\"a\"}}}"},
      {"items.item[-id=2].v", "{a:{b:[\"x\",{c:1}]},x.y:{z:2},d:{k:1},d:{k:2,m:3},"
                              "items:{item:{-id:1,v:\"a\"},item:{-id:2}}}"},
  };
  for (const Case &c : cases) {
    TestRoot root(tree);
    Dictionary *level = nullptr;
    DictionaryItem *item = nullptr;
    ASSERT_TRUE(Dictionary_FindPath(root, c.path, &level, &item)) << c.path;
    EXPECT_TRUE(Dictionary_RemoveItem(level, &item));
    EXPECT_EQ(TestDict_Describe(root), c.after) << c.path;
  }
}

// Setters split at the last "." and create plain levels: they neither choose
// among duplicates nor use keys that contain dots.
TEST(DictionaryPath, SettingThroughDuplicatesAndDottedKeys) {
  struct Case {
    const char *path;
    const char *after;
  } cases[] = {
      {"d.k", "{d:{k:\"v\"},d:{k:2},x.y:{z:2}}"},
      {"[1].k", "{d:{k:1},d:{k:\"v\"},x.y:{z:2}}"},
      {"d.new", "{d:{k:1,new:\"v\"},d:{k:2},x.y:{z:2}}"},
      {"x.y.z", "{d:{k:1},d:{k:2},x.y:{z:2},x:{y:{z:\"v\"}}}"},
      {"d.[0]", "{d:{k:\"v\"},d:{k:2},x.y:{z:2}}"},
  };
  for (const Case &c : cases) {
    TestRoot root("{d: {k: 1}, d: {k: 2}, \"x.y\": {z: 2}}");
    EXPECT_TRUE(Dictionary_SetStringPath(root, c.path, "v")) << c.path;
    EXPECT_EQ(TestDict_Describe(root), c.after) << c.path;
  }
}

// A selector that matches while the rest of the path names nothing must find
// nothing: answering with the entry would make a set or a remove through the
// path change the entry itself.
TEST(DictionaryPath, AMatchedSelectorWithAnUnresolvedRestFindsNothing) {
  TestRoot root("{items: {item: {\"-id\": 5, value: five}}}");
  const std::string before = TestDict_Describe(root);
  Dictionary *level = nullptr;
  DictionaryItem *item = nullptr;
  EXPECT_FALSE(Dictionary_FindPath(root, "items.item[-id=5].missing", &level, &item));
  EXPECT_FALSE(Dictionary_FindPath(root, "items.item[-id=5].value.deeper", &level, &item));
  EXPECT_FALSE(Dictionary_FindPath(root, "items.item[-id=5][-id=6]", &level, &item));
  EXPECT_FALSE(Dictionary_HasPath(root, "items.item[-id=5].missing"));
  // What a caller that removes what a path names does: nothing to remove.
  if (Dictionary_FindPath(root, "items.item[-id=5].missing", &level, &item))
    Dictionary_RemoveItem(level, &item);
  const char *text = nullptr;
  EXPECT_FALSE(Dictionary_GetStringPath(root, "items.item[-id=5].missing", &text));
  EXPECT_EQ(TestDict_Describe(root), before);
  // The entry itself and its items are still reached.
  EXPECT_TRUE(Dictionary_GetStringPath(root, "items.item[-id=5].value", &text));
  EXPECT_STREQ(text, "five");
}

TEST(DictionaryPath, OptionsOfTheSearchedLevelApply) {
  TestRoot root("{a: {b: 1}}");
  Dictionary_SetHashPrefixMode(root, false);
  EXPECT_EQ(Resolve(root, "#a.b"), "-");
  EXPECT_EQ(Resolve(root, "a.#b"), "a.b=1"); // the child level kept the mode it was made with
  Dictionary *a = nullptr;
  Dictionary_GetDictionary(root, "a", &a);
  Dictionary_SetCaseSensitive(a, false);
  EXPECT_EQ(Resolve(root, "a.B"), "a.b=1");
  EXPECT_EQ(Resolve(root, "A.b"), "-");
}

TEST(DictionaryPath, OneKeyResolvesLikeFindItemExceptBrackets) {
  TestRoot root("{a: 1, \"[1]\": 2, c: 3}");
  const char *keys[] = {"a", "c", "#a", "missing"};
  for (const char *key : keys) {
    DictionaryItem *by_key = nullptr;
    Dictionary_FindItem(root, key, nullptr, &by_key);
    Dictionary *level = nullptr;
    DictionaryItem *by_path = nullptr;
    Dictionary_FindPath(root, key, &level, &by_path);
    EXPECT_EQ(by_key, by_path) << key;
  }
  // A bracketed key is a position to FindItem's own key rule, a selector here.
  EXPECT_EQ(Resolve(root, "[1]"), "[1]=2");
  EXPECT_EQ(Resolve(root, "[2]"), "c=3");
}

TEST(DictionaryPath, HostilePathsFindNothingAndNeverCrash) {
  TestRoot root("{a: {b: [x, {c: 1}]}, k: v}");
  const std::string long_segment(200, 'k');
  const std::string long_selector = "a[" + std::string(300, '1') + "]";
  const char *paths[] = {"[",     "]",    "[[[[",   "]]]]",  "a[",      "a]",   "a[1",
                         "....",  "\\",   "a\\",    "\\\\\\", "[=]",     "[==]", "a[b=[c=d]]",
                         "[99999999999999999999]", "[-99999999999999999999]", "a.b[2147483648]",
                         "a.b[-2147483649]", "#", "##", "#.#.#", ".", "a.[", "a.]", "[]]]"};
  for (const char *path : paths) {
    Dictionary *level = nullptr;
    DictionaryItem *item = nullptr;
    Dictionary_FindPath(root, path, &level, &item); // must simply return
    Dictionary *created = nullptr;
    Dictionary_CreatePath(root, path, &created);
  }
  EXPECT_EQ(Resolve(root, long_segment.c_str()), "-");
  EXPECT_EQ(Resolve(root, long_selector.c_str()), "-");
  EXPECT_EQ(Resolve(root, "a.b[99999999999999999999]"), "-");
  EXPECT_EQ(Resolve(root, "a.b[-99999999999999999999]"), "-");
}

TEST(DictionaryPath, RandomPathsNeverCrash) {
  TestRoot root("{a: {b: [x, {c: 1, \"-id\": 5}], \"d.e\": {f: 2}}, k: v, l: [[1, [2]]]}");
  std::mt19937 random(12345);
  const char alphabet[] = "ab.[]\\#=-15kcdelf";
  for (int round = 0; round < 20000; round++) {
    std::string path;
    int length = static_cast<int>(random() % 24);
    for (int i = 0; i < length; i++) path += alphabet[random() % (sizeof(alphabet) - 1)];
    Dictionary *level = nullptr;
    DictionaryItem *item = nullptr;
    if (Dictionary_FindPath(root, path.c_str(), &level, &item)) {
      // Whatever was found belongs to the level given with it.
      int32_t index = -1;
      Dictionary_ItemGetIndex(level, item, &index);
      DictionaryItem *again = nullptr;
      ASSERT_TRUE(Dictionary_GetItemAtIndex(level, index, nullptr, &again)) << path;
      ASSERT_EQ(again, item) << path;
    }
  }
}

TEST(DictionaryPath, ResolutionDepthIsBounded) {
  TestRoot root;
  Dictionary *level = root;
  for (int i = 0; i < 400; i++) Dictionary_AddDictionary(level, "a", &level, nullptr);
  std::string path = "a";
  for (int i = 1; i < DICTIONARY_MAX_PATH_DEPTH; i++) path += ".a";
  EXPECT_TRUE(Dictionary_HasPath(root, path.c_str()));
  path += ".a";
  EXPECT_FALSE(Dictionary_HasPath(root, path.c_str()));
  // Selectors that stay on one level count too.
  TestRoot flat("{e: {k: v}}");
  std::string selectors = "e";
  for (int i = 0; i < 1000; i++) selectors += "[k=v]";
  EXPECT_FALSE(Dictionary_HasPath(flat, selectors.c_str()));
  EXPECT_TRUE(Dictionary_HasPath(flat, "e[k=v][k=v]"));
}

// ---- Creating levels ------------------------------------------------------------------

TEST(DictionaryPath, CreatePathWalksOrCreatesLevels) {
  struct Case {
    const char *tree;
    const char *path;
    bool ok;
    const char *after;
  } cases[] = {
      {"{}", "a.b~.c", true, "{a:{b:{c:{}}}}"},
      {"{a: {b: {c: {}}}}", "a.b~.c", true, "{a:{b:{c:{}},b:{c:{}}}}"},
      {"{a: s}", "a.b", false, "{a:\"s\"}"},
      {"{x: 1}", "y.z", true, "{x:1,y:{z:{}}}"},
      {"{}", " a . b ", true, "{a:{b:{}}}"},
      {"{}", "a..b", true, "{a:{:{b:{}}}}"},
      {"{l: [{}, {}]}", "l[1].x", true, "{l:[{},{x:{}}]}"},
      {"{l: [1, 2]}", "l.[0]", false, "{l:[1,2]}"},
      {"{a: {}}", "a", true, "{a:{}}"},
      {"{}", "~", true, "{:{}}"},
      {"{a: {}}", "a\\.b", true, "{a:{},a\\:{b:{}}}"}, // no escapes here
  };
  for (const Case &c : cases) {
    TestRoot root(c.tree);
    Dictionary *level = reinterpret_cast<Dictionary *>(1);
    EXPECT_EQ(Dictionary_CreatePath(root, c.path, &level), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(level, nullptr) << c.path;
    }
    EXPECT_EQ(TestDict_Describe(root), c.after) << c.path;
  }
}

TEST(DictionaryPath, CreatePathGivesTheInnermostLevel) {
  TestRoot root;
  Dictionary *level = nullptr;
  EXPECT_TRUE(Dictionary_CreatePath(root, "", &level));
  EXPECT_EQ(level, root.dict);
  EXPECT_TRUE(Dictionary_CreatePath(root, "a.b", &level));
  Dictionary_SetInt64(level, "c", 1);
  EXPECT_EQ(TestDict_Describe(root), "{a:{b:{c:1}}}");
  Dictionary *again = nullptr;
  EXPECT_TRUE(Dictionary_CreatePath(root, "a.b", &again));
  EXPECT_EQ(again, level);
  // Without duplicates a repeated element reuses the existing one.
  TestRoot single("{b: s}");
  Dictionary_SetAllowDuplicates(single, false);
  EXPECT_TRUE(Dictionary_CreatePath(single, "b~", &level));
  EXPECT_EQ(TestDict_Describe(single), "{b:{}}");
  // A name longer than its buffer is refused, not cut.
  std::string name(DICTIONARY_PATH_NAME_SIZE - 1, 'n');
  EXPECT_TRUE(Dictionary_CreatePath(root, name.c_str(), &level));
  name += 'n';
  EXPECT_FALSE(Dictionary_CreatePath(root, name.c_str(), &level));
  EXPECT_EQ(level, nullptr);
}

// ---- Typed access by path --------------------------------------------------------------

TEST(DictionaryPath, SettersCreateLevelsAndSetByKey) {
  TestRoot root;
  EXPECT_TRUE(Dictionary_SetStringPath(root, "a.b.c", "v"));
  EXPECT_TRUE(Dictionary_SetInt64Path(root, "a.n", 5000000000LL));
  EXPECT_TRUE(Dictionary_SetFloat64Path(root, "f", 2.5));
  EXPECT_TRUE(Dictionary_SetBooleanPath(root, "a.b.t", true));
  EXPECT_EQ(TestDict_Describe(root), "{a:{b:{c:\"v\",t:true},n:5000000000},f:2.5}");
  EXPECT_TRUE(Dictionary_SetStringPath(root, "a.b.c", "w"));
  EXPECT_EQ(TestDict_Describe(root), "{a:{b:{c:\"w\",t:true},n:5000000000},f:2.5}");

  TestRoot blocked("{a: s}");
  EXPECT_FALSE(Dictionary_SetStringPath(blocked, "a.b.c", "v"));
  EXPECT_FALSE(Dictionary_SetInt64Path(blocked, "a.b", 1));
  EXPECT_FALSE(Dictionary_SetFloat64Path(blocked, "a.b", 1));
  EXPECT_FALSE(Dictionary_SetBooleanPath(blocked, "a.b", true));
  EXPECT_EQ(TestDict_Describe(blocked), "{a:\"s\"}");

  // The last name may address a position of its level.
  TestRoot list("{l: [1, 2, 3]}");
  EXPECT_TRUE(Dictionary_SetStringPath(list, "l.[1]", "two"));
  EXPECT_EQ(TestDict_Describe(list), "{l:[1,\"two\",3]}");
}

TEST(DictionaryPath, SetterPathLongerThanItsBufferIsRefused) {
  TestRoot root;
  std::string fits = "a." + std::string(DICTIONARY_PATH_SIZE - 3, 'k');
  ASSERT_EQ(fits.size(), static_cast<size_t>(DICTIONARY_PATH_SIZE - 1));
  EXPECT_TRUE(Dictionary_SetStringPath(root, fits.c_str(), "v"));
  TestRoot other;
  std::string too_long = fits + "k";
  EXPECT_FALSE(Dictionary_SetStringPath(other, too_long.c_str(), "v"));
  EXPECT_EQ(Dictionary_GetCount(other), 0);
}

TEST(DictionaryPath, GettersReadThroughPaths) {
  TestRoot root("{a: {s: text, n: 5000000000, f: 2.75, b: true, l: [1], d: {}}, x: null}");
  const char *text = nullptr;
  int32_t length = 0;
  EXPECT_TRUE(Dictionary_GetStringPath(root, "a.s", &text));
  EXPECT_STREQ(text, "text");
  EXPECT_FALSE(Dictionary_GetStringPath(root, "a.n", &text));
  EXPECT_EQ(text, nullptr);
  char buffer[3];
  EXPECT_TRUE(Dictionary_GetStringCopyPath(root, "a.s", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "te");
  EXPECT_FALSE(Dictionary_GetStringCopyPath(root, "a.missing", buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  EXPECT_TRUE(Dictionary_GetTextPath(root, "a.n", &text, &length));
  EXPECT_STREQ(text, "5000000000");
  EXPECT_EQ(length, 10);
  EXPECT_TRUE(Dictionary_GetTextPath(root, "x", &text, nullptr));
  EXPECT_STREQ(text, "null");
  int32_t int32 = 0;
  EXPECT_TRUE(Dictionary_GetInt32Path(root, "a.n", &int32));
  EXPECT_EQ(int32, 705032704);
  int64_t int64 = 0;
  EXPECT_TRUE(Dictionary_GetInt64Path(root, "a.f", &int64));
  EXPECT_EQ(int64, 2);
  double number = 0;
  EXPECT_TRUE(Dictionary_GetFloat64Path(root, "a.f", &number));
  EXPECT_EQ(number, 2.75);
  EXPECT_FALSE(Dictionary_GetFloat64Path(root, "a.s", &number));
  bool flag = false;
  EXPECT_TRUE(Dictionary_GetBooleanPath(root, "a.b", &flag));
  EXPECT_TRUE(flag);
  EXPECT_FALSE(Dictionary_GetBooleanPath(root, "a.s", &flag));
  Dictionary *child = nullptr;
  EXPECT_TRUE(Dictionary_GetChildPath(root, "a.l", &child));
  EXPECT_TRUE(Dictionary_GetChildPath(root, "a.d", &child));
  EXPECT_FALSE(Dictionary_GetChildPath(root, "a.s", &child));
  EXPECT_TRUE(Dictionary_GetListPath(root, "a.l", &child));
  EXPECT_FALSE(Dictionary_GetListPath(root, "a.d", &child));
  EXPECT_EQ(child, nullptr);
  EXPECT_TRUE(Dictionary_HasPath(root, "a.l[0]"));
  EXPECT_FALSE(Dictionary_HasPath(root, "a.l[1]"));
}

TEST(DictionaryPath, TextFunctions) {
  struct Case {
    const char *path;
    const char *last;
    bool parent_ok;
    const char *parent;
  } cases[] = {
      {"a.b[2]", "[2]", true, "a.b"}, {"a.b", "b", true, "a"},  {"a", "a", false, ""},
      {"a\\b", "b", true, "a"},       {".a", "a", false, ""},   {"a[2]", "[2]", true, "a"},
      {"", "", false, ""},            {"a.", "", true, "a"},    {"x.y.z", "z", true, "x.y"},
  };
  for (const Case &c : cases) {
    char buffer[16] = "junk";
    EXPECT_TRUE(Dictionary_PathLastName(c.path, buffer, sizeof(buffer))) << c.path;
    EXPECT_STREQ(buffer, c.last) << c.path;
    strcpy(buffer, "junk");
    EXPECT_EQ(Dictionary_PathParent(c.path, buffer, sizeof(buffer)), c.parent_ok) << c.path;
    EXPECT_STREQ(buffer, c.parent) << c.path;
  }
  // A result that does not fit is refused rather than cut.
  char small[3] = "zz";
  EXPECT_FALSE(Dictionary_PathLastName("a.bcd", small, sizeof(small)));
  EXPECT_STREQ(small, "");
  EXPECT_FALSE(Dictionary_PathParent("abc.d", small, sizeof(small)));
  EXPECT_STREQ(small, "");
}

} // namespace

// ---- Path look-ups against a level-by-level walk over random trees ----------------

// The reference: the path cut into its segments, then each level walked item by
// item with the public functions. Large levels make the Dictionary answer key
// segments through its key index; the walk shows that the answer is the same.
namespace reference {

struct Token {
  bool bracket;     // "[...]" rather than a key
  std::string text; // a key, or what is inside the brackets
};

// Paths here use no escapes and no hash prefixes.
std::vector<Token> Tokens(const std::string &path) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '.') {
      i++;
      continue;
    }
    if (path[i] == '[') {
      size_t end = path.find(']', i);
      tokens.push_back({true, path.substr(i + 1, end - i - 1)});
      i = end + 1;
      continue;
    }
    size_t end = path.find_first_of(".[", i);
    if (end == std::string::npos) end = path.size();
    tokens.push_back({false, path.substr(i, end - i)});
    i = end;
  }
  return tokens;
}

bool KeyEqual(Dictionary *level, const std::string &a, const std::string &b) {
  if (Dictionary_IsCaseSensitive(level)) return a == b;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

struct Found {
  Dictionary *level = nullptr;
  DictionaryItem *item = nullptr;
};

bool Resolve(Dictionary *level, const std::vector<Token> &tokens, size_t at, Found *found);

bool Descend(Dictionary *level, DictionaryItem *item, const std::vector<Token> &tokens,
             size_t next, Found *found) {
  if (next == tokens.size()) {
    *found = {level, item};
    return true;
  }
  Dictionary *child = nullptr;
  return Dictionary_ItemGetChild(level, item, &child) && Resolve(child, tokens, next, found);
}

// Which token follows a key item that matches tokens[at], alone or joined with
// the keys after it ("a.b" for "a" "b"); 0 when it does not match.
size_t MatchKey(Dictionary *level, const std::string &key, const std::vector<Token> &tokens,
                size_t at) {
  if (KeyEqual(level, key, tokens[at].text)) return at + 1;
  std::string joined = tokens[at].text;
  for (size_t j = at + 1; j < tokens.size() && !tokens[j].bracket; j++) {
    joined += "." + tokens[j].text;
    bool ends = j + 1 == tokens.size() || !tokens[j + 1].bracket;
    if (ends && KeyEqual(level, key, joined)) return j + 1;
  }
  return 0;
}

bool Resolve(Dictionary *level, const std::vector<Token> &tokens, size_t at, Found *found) {
  const Token &token = tokens[at];
  if (!token.bracket) {
    DictionaryItem *it = nullptr;
    for (bool more = Dictionary_GetFirstItem(level, &it); more;
         more = Dictionary_ItemGetNext(level, it, &it)) {
      const char *key = nullptr;
      if (!Dictionary_ItemGetKey(level, it, &key)) continue;
      size_t next = MatchKey(level, key, tokens, at);
      if (next == 0) continue;
      // Of several items with the key, the first that is no container ends the search.
      Dictionary *child = nullptr;
      if (next < tokens.size() && !Dictionary_ItemGetChild(level, it, &child)) return false;
      if (Descend(level, it, tokens, next, found)) return true;
    }
    return false;
  }
  size_t equals = token.text.find('=');
  if (equals == std::string::npos) {
    DictionaryItem *item = nullptr;
    if (!Dictionary_GetItemAtIndex(level, std::stoi(token.text), nullptr, &item)) return false;
    return Descend(level, item, tokens, at + 1, found);
  }
  std::string key = token.text.substr(0, equals);
  std::string value = token.text.substr(equals + 1);
  int32_t count = Dictionary_GetCount(level);
  for (int32_t i = 0; i < count; i++) {
    DictionaryItem *it = nullptr;
    Dictionary_GetItemAtIndex(level, i, nullptr, &it);
    const char *own = nullptr;
    const char *text = nullptr;
    int32_t length = 0;
    if (!Dictionary_ItemGetKey(level, it, &own) || !KeyEqual(level, own, key)) continue;
    if (!Dictionary_ItemGetText(level, it, &text, &length) ||
        !KeyEqual(level, std::string(text, static_cast<size_t>(length)), value))
      continue;
    Dictionary *parent = nullptr;
    DictionaryItem *owner = nullptr;
    if (!Dictionary_GetParent(level, &parent, &owner)) return false;
    if (at + 1 == tokens.size()) {
      *found = {parent, owner};
      return true;
    }
    return Resolve(level, tokens, at + 1, found);
  }
  return false;
}

} // namespace reference

class PathAgreesWithWalk : public ::testing::TestWithParam<bool> {};

// Keys that collide: duplicates, case variants and dotted keys that a path of
// plain segments can also name.
const char *const kPoolKeys[] = {"a", "A", "b", "B", "ab", "aB", "c", "a.b", "A.b", "b.c",
                                 "a.b.c", "x", "x.y", "id", "ID", "name"};
const char *const kValues[] = {"1", "2", "v", "V", "w"};

struct RandomTree {
  std::mt19937 &random;

  std::string Key() {
    if (random() % 3 == 0) return kPoolKeys[random() % std::size(kPoolKeys)];
    return "f" + std::to_string(random() % 400);
  }

  // Large levels (past the size where the key index is built) and small ones.
  void Fill(Dictionary *level, int depth, bool list) {
    int32_t count = random() % 3 == 0 ? 3 + random() % 8 : 24 + random() % 120;
    for (int32_t i = 0; i < count; i++) {
      std::string key = list ? std::string() : Key();
      const char *name = list ? nullptr : key.c_str();
      // About three containers a level keeps a tree of four levels small.
      uint32_t kind = depth >= 3 || random() % count >= 3 ? 0 : 1 + random() % 3;
      if (kind == 0) {
        Dictionary_AddString(level, name, kValues[random() % std::size(kValues)], nullptr);
        continue;
      }
      Dictionary *child = nullptr;
      if (kind == 1) Dictionary_AddList(level, name, &child, nullptr);
      else Dictionary_AddDictionary(level, name, &child, nullptr);
      Fill(child, depth + 1, kind == 1);
    }
  }

  // A path that mostly names something: a walk down the tree, written with
  // keys (in either case), positions and selectors, sometimes spoilt.
  std::string Path(Dictionary *level) {
    std::string path;
    for (int step = 0; step < 4; step++) {
      int32_t count = Dictionary_GetCount(level);
      if (count == 0) break;
      int32_t index = static_cast<int32_t>(random() % static_cast<uint32_t>(count));
      DictionaryItem *item = nullptr;
      Dictionary_GetItemAtIndex(level, index, nullptr, &item);
      const char *key = nullptr;
      std::string segment;
      uint32_t form = random() % 8;
      if (Dictionary_ItemGetKey(level, item, &key) && form < 5) {
        segment = key;
        if (form == 4)
          for (char &c : segment) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!path.empty()) path += '.';
      } else if (form == 5 && key != nullptr && std::strchr(key, '.') == nullptr) {
        // A selector tests the level it is applied to; the path goes on there.
        const char *text = nullptr;
        if (!Dictionary_ItemGetString(level, item, &text)) text = "v";
        path += "[" + std::string(key) + "=" + text + "]";
        continue;
      } else {
        segment = "[" + std::to_string(random() % 4 == 0 ? index - count : index) + "]";
      }
      path += segment;
      Dictionary *child = nullptr;
      if (!Dictionary_ItemGetChild(level, item, &child) || random() % 5 == 0) break;
      level = child;
    }
    if (random() % 6 == 0) path += ".f" + std::to_string(random() % 400);
    return path.empty() ? "a" : path;
  }

  // Renames and removals after the index is built: it must follow them.
  void Mutate(Dictionary *level) {
    int32_t count = Dictionary_GetCount(level);
    for (int32_t round = 0; round < 6 && count > 0; round++) {
      DictionaryItem *item = nullptr;
      Dictionary_GetItemAtIndex(level, static_cast<int32_t>(random() % count), nullptr, &item);
      if (random() % 2 == 0) {
        Dictionary_ItemSetKey(level, item, Key().c_str());
      } else {
        Dictionary_RemoveItem(level, &item);
        count--;
      }
    }
    for (int32_t i = 0; i < Dictionary_GetCount(level); i++) {
      DictionaryItem *item = nullptr;
      Dictionary *child = nullptr;
      Dictionary_GetItemAtIndex(level, i, nullptr, &item);
      if (Dictionary_ItemGetChild(level, item, &child)) Mutate(child);
    }
  }
};

TEST_P(PathAgreesWithWalk, OverRandomTrees) {
  std::mt19937 random(GetParam() ? 7 : 8);
  RandomTree trees{random};
  int compared = 0;
  int found = 0;
  for (int tree = 0; tree < 60; tree++) {
    TestRoot root;
    Dictionary_SetCaseSensitive(root, GetParam());
    trees.Fill(root, 0, false);
    for (int phase = 0; phase < 2; phase++) {
      for (int round = 0; round < 150; round++) {
        std::string path = trees.Path(root);
        Dictionary *level = nullptr;
        DictionaryItem *item = nullptr;
        bool ours = Dictionary_FindPath(root, path.c_str(), &level, &item);
        reference::Found expect;
        bool walked = reference::Resolve(root, reference::Tokens(path), 0, &expect);
        ASSERT_EQ(ours, walked) << "path: " << path;
        ASSERT_EQ(level, expect.level) << "path: " << path;
        ASSERT_EQ(item, expect.item) << "path: " << path;
        compared++;
        found += ours ? 1 : 0;
      }
      trees.Mutate(root);
    }
  }
  // The paths must mostly name something, or the comparison shows little.
  EXPECT_GT(found, compared / 3) << found << " of " << compared;
}

INSTANTIATE_TEST_SUITE_P(CaseSensitiveAndNot, PathAgreesWithWalk, ::testing::Bool());
