// The YAML reader and dumper: documents read from memory, streams and files
// into exact trees; scalar typing; escapes; errors and where they stop; the
// bounds that hold on hostile input (alias expansion, nesting, key and
// anchor lengths); the dumper's exact output and its round trip.
#include "core/yaml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/bufstream.h"
#include "core/core.h"
#include "core/log.h"
#include "core/memstream.h"
#include "core/nullstream.h"
#include "core/stream.h"
#include "core/streamview.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"
#include "tests/core/yaml_trees.h"

namespace {

// ---- Helpers -------------------------------------------------------------------------

// The whole tree, exactly: every item as [#][key:]kind(text) with the kind as
// one letter (U N B I F S L D) and bytes outside printable ASCII as \xHH.
void DescribeLevel(Dictionary *level, std::string &out) {
  bool first = true;
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(level, &item); more;
       more = Dictionary_ItemGetNext(level, item, &item)) {
    if (!first) out += ',';
    first = false;
    const char *key = nullptr;
    if (Dictionary_ItemGetKey(level, item, &key) && key != nullptr) {
      if (Dictionary_ItemGetHashFlag(level, item)) out += '#';
      out += key;
      out += ':';
    }
    int32_t kind = Dictionary_ItemGetKind(level, item);
    out += "UNBIFSLD"[kind];
    Dictionary *child = nullptr;
    if (Dictionary_ItemGetChild(level, item, &child)) {
      out += kind == DICTIONARY_KIND_LIST ? '[' : '{';
      DescribeLevel(child, out);
      out += kind == DICTIONARY_KIND_LIST ? ']' : '}';
      continue;
    }
    if (kind == DICTIONARY_KIND_NULL) continue;
    const char *text = nullptr;
    int32_t length = 0;
    Dictionary_ItemGetText(level, item, &text, &length);
    out += '(';
    for (int32_t i = 0; i < length; i++) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c < 0x7F) {
        out += static_cast<char>(c);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof(hex), "\\x%02X", c);
        out += hex;
      }
    }
    out += ')';
  }
}

std::string Describe(Dictionary *dict) {
  std::string out;
  DescribeLevel(dict, out);
  return out;
}

// A YAML object with its own attached Dictionary.
class YamlDoc {
public:
  YamlDoc() : yaml_(Yaml_Create()), dict_(Dictionary_Create()) {
    Yaml_SetDictionary(yaml_, dict_);
  }
  ~YamlDoc() {
    Yaml_Release(&yaml_);
    Dictionary_Release(&dict_);
  }
  YamlDoc(const YamlDoc &) = delete;
  YamlDoc &operator=(const YamlDoc &) = delete;

  bool Read(const std::string &text) {
    return Yaml_ReadBuffer(yaml_, text.data(), static_cast<int32_t>(text.size()));
  }
  int32_t Error() { return Yaml_GetError(yaml_); }
  std::string Tree() { return Describe(dict_); }
  // The dump, sized by Yaml_GetWriteLength.
  std::string Dump() {
    int32_t length = 0;
    EXPECT_TRUE(Yaml_GetWriteLength(yaml_, &length));
    std::string out(static_cast<size_t>(length), '\0');
    int32_t written = -1;
    EXPECT_TRUE(Yaml_WriteBuffer(yaml_, out.data(), length, &written));
    EXPECT_EQ(written, length);
    return out;
  }
  YAML *yaml() { return yaml_; }
  Dictionary *dict() { return dict_; }

private:
  YAML *yaml_;
  Dictionary *dict_;
};

// Reads text and gives the tree, or "error N" for a failed read followed by
// what the tree held at the failure.
std::string ReadTree(const std::string &text) {
  YamlDoc doc;
  bool ok = doc.Read(text);
  if (ok) {
    EXPECT_EQ(doc.Error(), 0);
    return doc.Tree();
  }
  return "error " + std::to_string(doc.Error()) + " " + doc.Tree();
}

struct ReadCase {
  const char *name;
  const char *text;
  const char *tree;
};

void RunReadCases(const ReadCase *cases, size_t count) {
  for (size_t i = 0; i < count; i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(ReadTree(cases[i].text), cases[i].tree) << cases[i].text;
  }
}

// ---- Reading: structure -------------------------------------------------------------------

TEST(YamlRead, BlockStructure) {
  static const ReadCase kCases[] = {
      {"flat mapping", "a: 1\nb: x y\n", "D{a:F(1),b:S(x y)}"},
      {"nested mapping", "a:\n  b: 1\n  c:\n    d: 2\ne: 3\n",
       "D{a:D{b:F(1),c:D{d:F(2)}},e:F(3)}"},
      {"four-space indent", "x:\n    y: 1\n    z:\n        w: 2\n    q: 3\n",
       "D{x:D{y:F(1),z:D{w:F(2)},q:F(3)}}"},
      {"sequence document", "- a\n- b\n", "L[S(a),S(b)]"},
      {"sequence under a key, indented", "k:\n  - a\n  - b\nm: 1\n", "D{k:L[S(a),S(b)],m:F(1)}"},
      {"sequence under a key, same indent", "k:\n- a\n- b\nm: 1\n", "D{k:L[S(a),S(b)],m:F(1)}"},
      {"sequence of mappings", "- name: x\n  v: 1\n- name: y\n",
       "L[D{name:S(x),v:F(1)},D{name:S(y)}]"},
      {"sequence of mappings under a key", "steps:\n- id: a\n  run: x\n- id: b\nnext: 1\n",
       "D{steps:L[D{id:S(a),run:S(x)},D{id:S(b)}],next:F(1)}"},
      {"mapping opened on a dash line", "-\n  a: 1\n  b: 2\n-\n  c: 3\n",
       "L[D{a:F(1),b:F(2)},D{c:F(3)}]"},
      {"nested sequences", "- a\n-\n  - b\n  - c\n", "L[S(a),L[S(b),S(c)]]"},
      {"keys without values", "a:\n  b:\nc: 1\nd:\n", "D{a:D{b:N},c:F(1),d:N}"},
      {"value on the next line", "k:\n  hello\nm: 1\n", "D{k:S(hello),m:F(1)}"},
      {"blank lines and comments", "# head\n\na: 1\n\n  # inner\nb: 2\n# tail\n",
       "D{a:F(1),b:F(2)}"},
      {"scalar document", "hello world\n", "S(hello world)"},
      {"empty document", "# only a comment\n", ""},
      {"key with spaces", "my key: v\n", "D{my key:S(v)}"},
      {"key trailing blanks trimmed", "k   : v\n", "D{k:S(v)}"},
      {"colon inside a key", "a:b: c\n", "D{a:b:S(c)}"},
      {"url value", "u: https://example.com/a?b=c\n", "D{u:S(https://example.com/a?b=c)}"},
      {"repeated key kept twice", "a: 1\nb: 2\na:\n  x: 3\n",
       "D{a:F(1),b:F(2),a:D{x:F(3)}}"},
      {"carriage returns", "a: 1\r\nb:\r\n  c: x y\r\n", "D{a:F(1),b:D{c:S(x y)}}"},
      {"tabs around values", "a:\t1\t\n", "D{a:F(1)}"},
  };
  RunReadCases(kCases, std::size(kCases));
}

TEST(YamlRead, FlowCollections) {
  static const ReadCase kCases[] = {
      {"flow sequence value", "k: [1, 2]\n", "D{k:L[F(1),F(2)]}"},
      {"flow mapping value", "k: {a: 1, b: x}\n", "D{k:D{a:F(1),b:S(x)}}"},
      {"nested flow", "k: [[1, 2], {a: [3]}, []]\n", "D{k:L[L[F(1),F(2)],D{a:L[F(3)]},L[]]}"},
      {"flow continues on the next line", "k: [1,\n  2,\n  3]\nm: 4\n",
       "D{k:L[F(1),F(2),F(3)],m:F(4)}"},
      {"quoted items", "k: ['a b', \"c\\td\", e]\n", "D{k:L[S(a b),S(c\\x09d),S(e)]}"},
      {"trailing comma", "k: [a, b, ]\n", "D{k:L[S(a),S(b)]}"},
      {"empty flow mapping", "k: {}\n", "D{k:D{}}"},
      {"flow in a sequence", "- [1, 2]\n- {a: x}\n", "L[L[F(1),F(2)],D{a:S(x)}]"},
      {"colon inside a flow value", "k: {u: http://x.y/z, v: 2}\n",
       "D{k:D{u:S(http://x.y/z),v:F(2)}}"},
      {"comment inside a flow sequence", "k: [a, # note\n  b]\n", "D{k:L[S(a),S(b)]}"},
      {"flow at the document start", "[1, 2]\n", "error 8 "},
      {"flow mapping at the document start", "{a: 1}\n", "error 8 "},
      {"unterminated flow", "k: [1, 2\n", "error 3 D{k:L[F(1)]}"},
  };
  RunReadCases(kCases, std::size(kCases));
}

TEST(YamlRead, Scalars) {
  static const ReadCase kCases[] = {
      {"literal block indicator is text", "k: |\n  text\n", "D{k:S(| text)}"},
      {"folded plain value", "k: a\n  b\n   c\nm: 1\n", "D{k:S(a b c),m:F(1)}"},
      {"folded plain item", "- a\n  b\n", "L[S(a b)]"},
      {"trailing blanks trimmed", "k: a b   \n", "D{k:S(a b)}"},
      {"comment after a value", "k: value # note\n", "D{k:S(value)}"},
      {"hash without a blank", "k: a#b\n", "D{k:S(a#b)}"},
      {"hash after a colon", "a :#b\n", "S(a :#b)"},
      {"single quoted", "k: 'it''s'\n", "D{k:S(it's)}"},
      {"single quoted keeps blanks", "k: '  a  '\n", "D{k:S(  a  )}"},
      {"single quoted folds lines", "k: 'a\n   b'\n", "D{k:S(a b)}"},
      {"double quoted keeps blanks", "k: \"a  \"\n", "D{k:S(a  )}"},
      {"double quoted folds lines", "k: \"one\n    two\"\n", "D{k:S(one two)}"},
      {"quoted empty", "a: ''\nb: \"\"\n", "D{a:S(),b:S()}"},
      {"quoted key", "\"a b\": 1\n'c: d': 2\n", "D{a b:F(1),c: d:F(2)}"},
      {"single quoted key with a quote", "'it''s': 1\n", "D{it's:F(1)}"},
      {"double quoted key with escapes", "\"a\\tb\": 1\n", "D{a\tb:F(1)}"},
      {"dash inside an indented value", "k:\n  --x\n", "D{k:S(--x)}"},
      {"reserved indicator dropped", "k: @v\n", "D{k:S(v)}"},
      {"backslash in a key keeps the last part", "C:\\dir: 1\n", "D{dir:F(1)}"},
      {"hash-flagged key", ".hidden: 1\nshown: 2\n", "D{#hidden:F(1),shown:F(2)}"},
      {"dots that are not a document end", "..a: 1\n", "D{#.a:F(1)}"},
      // What is not UTF-8 is stored as the dumper writes it: one U+FFFD per
      // ill-formed part.
      {"ill-formed UTF-8", "k\xC0: a\xFF\xE2\x82" "b\n",
       "D{k\xEF\xBF\xBD:S(a\\xEF\\xBF\\xBD\\xEF\\xBF\\xBDb)}"},
  };
  RunReadCases(kCases, std::size(kCases));
}

// Unquoted scalars get their kind from their text; quoted ones are Strings.
TEST(YamlRead, ScalarTyping) {
  struct Case {
    const char *text;
    const char *block; // as a mapping value
    const char *flow;  // as a flow sequence item
  };
  static const Case kCases[] = {
      {"1", "F(1)", "F(1)"},
      {"-1.5e3", "F(-1.5e3)", "F(-1.5e3)"},
      {"+7", "F(+7)", "S(+7)"},
      {"0x1F", "F(0x1F)", "S(0x1F)"},
      {"-0x1f", "F(-0x1f)", "S(-0x1f)"},
      {"0o17", "F(0o17)", "S(0o17)"},
      {"0o19", "S(0o19)", "S(0o19)"},
      {".", "F(.)", "F(.)"},
      {".5", "F(.5)", "F(.5)"},
      {"5.", "F(5.)", "F(5.)"},
      {"1e", "S(1e)", "S(1e)"},
      {"1e+", "S(1e+)", "S(1e+)"},
      {"1E-2", "F(1E-2)", "F(1E-2)"},
      {"e5", "S(e5)", "S(e5)"},
      {"0x", "S(0x)", "S(0x)"},
      {"1.2.3", "S(1.2.3)", "S(1.2.3)"},
      {"1_000", "S(1_000)", "S(1_000)"},
      {"-", "S(-)", "S(-)"},
      {"true", "B(true)", "B(true)"},
      {"True", "B(true)", "S(True)"},
      {"FALSE", "B(false)", "S(FALSE)"},
      {"null", "N", "N"},
      {"NULL", "N", "S(NULL)"},
      {"nUll", "N", "S(nUll)"},
      {"yes", "S(yes)", "S(yes)"},
      {"~", "S(~)", "S(~)"},
      {"'1'", "S(1)", "S(1)"},
      {"\"true\"", "S(true)", "S(true)"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadTree(std::string("k: ") + c.text + "\n"), std::string("D{k:") + c.block + "}");
    EXPECT_EQ(ReadTree(std::string("k: [") + c.text + "]\n"),
              std::string("D{k:L[") + c.flow + "]}");
  }
}

TEST(YamlRead, Escapes) {
  struct Case {
    const char *escape;
    const char *value; // as DescribeLevel prints it, or "error"
  };
  static const Case kCases[] = {
      {"\\a\\b\\e\\f", "\\x07\\x08\\x1B\\x0C"},
      {"\\n\\r\\t\\v", "\\x0A\\x0D\\x09\\x0B"},
      {"\\ \\\"\\/\\\\", " \"/\\"},
      {"\\N", "\\xC2\\x85"},
      {"\\_", "\\xC2\\xA0"},
      {"\\L", "\\xE2\\x80\\xA8"},
      {"\\P", "\\xE2\\x80\\xA9"},
      {"\\x41", "A"},
      {"\\u00e9", "\\xC3\\xA9"},
      {"\\U0001F600", "\\xF0\\x9F\\x98\\x80"},
      // A surrogate pair of \u escapes is one character.
      {"\\ud83d\\ude00", "\\xF0\\x9F\\x98\\x80"},
      // A lone surrogate is no character: U+FFFD.
      {"\\uD83D!", "\\xEF\\xBF\\xBD!"},
      {"\\uDE00\\uD83D", "\\xEF\\xBF\\xBD\\xEF\\xBF\\xBD"},
      {"a\\0b", "ab"},
      {"\\q", "error"},
      {"\\xZZ", "error"},
      {"\\u12G4", "error"},
      {"\\U80000000", "error"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.escape);
    std::string tree = ReadTree(std::string("k: \"") + c.escape + "\"\n");
    if (std::strcmp(c.value, "error") == 0) EXPECT_EQ(tree.substr(0, 8), "error 5 ");
    else EXPECT_EQ(tree, std::string("D{k:S(") + c.value + ")}");
  }
}

TEST(YamlRead, AnchorsAndAliases) {
  static const ReadCase kCases[] = {
      {"alias of a flow mapping", "base: &b {x: 1}\ncopy: *b\n",
       "D{base:D{x:F(1)},copy:D{x:F(1)}}"},
      {"alias of a block mapping", "base: &b\n  x: 1\n  y: [2]\ncopy: *b\n",
       "D{base:D{x:F(1),y:L[F(2)]},copy:D{x:F(1),y:L[F(2)]}}"},
      {"alias of a scalar keeps its kind", "a: &n 5\nb: *n\nc: &s 'x'\nd: *s\n",
       "D{a:F(5),b:F(5),c:S(x),d:S(x)}"},
      {"aliases in a flow sequence", "a: &x v\nl: [*x, *x]\nm: {p: *x}\n",
       "D{a:S(v),l:L[S(v),S(v)],m:D{p:S(v)}}"},
      {"alias as a sequence item", "- &a one\n- *a\n", "L[S(one),S(one)]"},
      {"anchor on a sequence", "l: &s\n  - 1\n  - 2\nm: *s\n", "D{l:L[F(1),F(2)],m:L[F(1),F(2)]}"},
      {"redefined anchor", "a: &x 1\nb: &x 2\nc: *x\n", "D{a:F(1),b:F(2),c:F(2)}"},
      {"unknown alias", "a: *nope\n", "error 8 D{}"},
      {"alias inside its own anchor", "a: &a [1, *a]\n", "error 8 D{a:L[F(1)]}"},
      {"character not allowed in an anchor", "a: &x{ 1\n", "error 6 D{}"},
      {"alias before its anchor", "k: [*a, &a x]\n", "error 8 D{k:L[]}"},
  };
  RunReadCases(kCases, std::size(kCases));
}

// With the Dictionary's duplicate keys off, a repeated key replaces the
// earlier item in its place, and anchors inside the replaced value are gone.
TEST(YamlRead, RepeatedKeysWithoutDuplicates) {
  YamlDoc doc;
  Dictionary_SetAllowDuplicates(doc.dict(), false);
  EXPECT_TRUE(doc.Read("a: 1\nb: 2\na:\n  x: 3\na:\n  y: 4\n"));
  EXPECT_EQ(doc.Tree(), "D{a:D{y:F(4)},b:F(2)}");
  EXPECT_FALSE(doc.Read("a:\n  b: &x 1\na: 2\nc: *x\n"));
  EXPECT_EQ(doc.Error(), YAML_ERROR_REFERENCE);
  EXPECT_EQ(doc.Tree(), "D{a:F(2)}");
  EXPECT_TRUE(doc.Read("a: &x 1\na: 2\nb: &x 3\nc: *x\n"));
  EXPECT_EQ(doc.Tree(), "D{a:F(2),b:F(3),c:F(3)}");

  // Anchors inside a replaced mapping are gone; those elsewhere stay.
  std::string text = "keep:\n";
  for (int i = 0; i < 1000; i++) {
    std::string n = std::to_string(i);
    text += "  k" + n + ": &k" + n + " " + n + "\n";
  }
  text += "gone:\n";
  for (int i = 0; i < 1000; i++) {
    std::string n = std::to_string(i);
    text += "  g" + n + ": &g" + n + " x\n";
  }
  text += "gone: replaced\nlast: *k999\n";
  EXPECT_TRUE(doc.Read(text));
  Dictionary *root = Dictionary_Unwrap(doc.dict());
  const char *last = nullptr;
  ASSERT_TRUE(Dictionary_GetText(root, "last", &last, nullptr));
  EXPECT_STREQ(last, "999");
  EXPECT_FALSE(doc.Read(text + "bad: *g5\n"));
  EXPECT_EQ(doc.Error(), YAML_ERROR_REFERENCE);
}

// The copy is made when the alias is read: later changes of the anchored node
// are not seen, and the copy is a tree of its own.
TEST(YamlRead, AliasCopiesAreIndependent) {
  YamlDoc doc;
  ASSERT_TRUE(doc.Read("base: &b\n  x: 1\ncopy: *b\n"));
  Dictionary *root = Dictionary_Unwrap(doc.dict());
  ASSERT_NE(root, nullptr);
  Dictionary *copy = nullptr;
  ASSERT_TRUE(Dictionary_GetDictionary(root, "copy", &copy));
  ASSERT_TRUE(Dictionary_SetString(copy, "x", "changed"));
  EXPECT_EQ(doc.Tree(), "D{base:D{x:F(1)},copy:D{x:S(changed)}}");
}

TEST(YamlRead, DocumentMarkers) {
  static const ReadCase kCases[] = {
      {"leading document start", "---\nk: v\n", "D{k:S(v)}"},
      {"document start after a comment", "# c\n---\nk: v\n", "D{k:S(v)}"},
      {"comment on the document start line", "--- # note\nk: v\n", "D{k:S(v)}"},
      {"second document", "k: v\n---\nm: w\n", "error 1 D{k:S(v)}"},
      {"content on the start line", "--- value\nk: v\n", ""},
      {"document end", "k: v\n...\nm: w\n", "error 1 D{k:S(v)}"},
      {"document end followed by text", "k: v\n... x\n", "D{k:S(v)}"},
      {"bad document start", "--x\n", "error 4 "},
      {"dash and a letter", "-x: 1\n", "error 6 "},
  };
  RunReadCases(kCases, std::size(kCases));
}

// A document reads the same with or without its final line feed; only an
// unterminated quoted scalar is an unexpected end.
TEST(YamlRead, EndOfInput) {
  static const ReadCase kCases[] = {
      {"plain value", "k: v", "D{k:S(v)}"},
      {"key without a value", "k:", "D{k:N}"},
      {"comment last", "k: v\n# note", "D{k:S(v)}"},
      {"comment after a value", "k: v # note", "D{k:S(v)}"},
      {"alias last", "a: &x 1\nb: *x", "D{a:F(1),b:F(1)}"},
      {"anchor last", "a: &x", "D{a:N}"},
      {"quoted item last", "- 'a'", "L[S(a)]"},
      {"double-quoted value last", "k: \"a\"", "D{k:S(a)}"},
      {"flow last", "k: [1]", "D{k:L[F(1)]}"},
      {"dash last", "- a\n-", "L[S(a),N]"},
      {"document end last", "k: v\n...", "error 1 D{k:S(v)}"},
      {"unterminated double quote", "k: \"abc", "error 3 D{}"},
      {"unterminated single quote", "k: 'abc", "error 3 D{}"},
      {"unterminated quoted key", "'abc", "error 3 "},
  };
  RunReadCases(kCases, std::size(kCases));
  for (const ReadCase &c : kCases) {
    std::string text = c.text;
    if (std::strncmp(c.tree, "error 3", 7) == 0) continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadTree(text + "\n"), c.tree) << "with a final line feed";
  }
}

TEST(YamlRead, InputErrors) {
  YamlDoc doc;
  EXPECT_FALSE(doc.Read(""));
  EXPECT_EQ(doc.Error(), YAML_ERROR_EMPTY);
  EXPECT_FALSE(Yaml_ReadBuffer(doc.yaml(), nullptr, 0));
  EXPECT_EQ(doc.Error(), YAML_ERROR_EMPTY);

  EXPECT_FALSE(doc.Read(std::string("\xFF\xFEk\0:\0", 6)));
  EXPECT_EQ(doc.Error(), YAML_ERROR_SYNTAX);
  EXPECT_FALSE(doc.Read(std::string("\xFE\xFF\0k", 4)));
  EXPECT_EQ(doc.Error(), YAML_ERROR_SYNTAX);

  EXPECT_TRUE(doc.Read("\xEF\xBB\xBFk: v\n"));
  EXPECT_EQ(doc.Tree(), "D{k:S(v)}");

  // A NUL byte ends the input.
  EXPECT_TRUE(doc.Read(std::string("k: v\n\0m: w\n", 12)));
  EXPECT_EQ(doc.Tree(), "D{k:S(v)}");

  // Every read starts afresh: the Dictionary is emptied and the error cleared.
  EXPECT_FALSE(doc.Read("k: \"\\q\"\n"));
  EXPECT_EQ(doc.Error(), YAML_ERROR_ESCAPE);
  EXPECT_TRUE(doc.Read("a: 1\n"));
  EXPECT_EQ(doc.Error(), 0);
  EXPECT_EQ(doc.Tree(), "D{a:F(1)}");
}

TEST(YamlRead, WithoutDictionary) {
  YAML *yaml = Yaml_Create();
  const char text[] = "a: 1\nb: [x, *nope]\n";
  EXPECT_TRUE(Yaml_ReadBuffer(yaml, text, sizeof(text) - 1));
  Yaml_Release(&yaml);
  EXPECT_EQ(yaml, nullptr);
}

// Faults found by reading as a new user would: each input once gave a tree
// that invented or lost data. The reader now gives the exact tree, or fails
// with error 3 (unexpected end) or 4 (what it cannot read exactly). For an
// expected "error N" only the code is compared.
TEST(YamlRead, NeverInventsOrLosesData) {
  static const ReadCase kCases[] = {
      // A quoted scalar that starts a line folds like any quoted value.
      {"double quoted on its own lines", "k:\n  \"a\n  b\"\n", "D{k:S(a b)}"},
      {"single quoted on its own lines", "k:\n  'a\n  b'\n", "D{k:S(a b)}"},
      {"escapes on its own lines", "k:\n  \"a\\tb\n  \\x41\"\nm: 1\n", "D{k:S(a\\x09b A),m:F(1)}"},
      {"quoted on its own line is a String", "k:\n  \"123\"\n", "D{k:S(123)}"},
      {"quoted item on its own lines", "-\n  'x\n   y'\n", "L[S(x y)]"},
      {"quoted root on two lines", "\"a\n b\"\n", "S(a b)"},
      {"quoted on its own line never closed", "k:\n  \"abc", "error 3"},
      {"quoted on its own lines never closed", "k:\n  \"abc\n  d\n", "error 3"},
      // A dash at a node start inside a block sequence opens a nested one.
      {"nested sequence", "- - a\n", "L[L[S(a)]]"},
      {"nested sequence continued", "- - a\n  - b\n", "L[L[S(a),S(b)]]"},
      {"three levels", "- - - a\n    - b\n  - c\n- d\n", "L[L[L[S(a),S(b)],S(c)],S(d)]"},
      {"nested sequence of mappings", "- - a: 1\n    b: 2\n", "L[L[D{a:F(1),b:F(2)}]]"},
      {"dash and digits is a number", "- -1\n- --x\n", "L[F(-1),S(--x)]"},
      // Flow collections over several lines.
      {"flow continuation drops its indent", "k: [a\n  b]\n", "D{k:L[S(a b)]}"},
      {"flow continuation in a mapping", "k: {a: x\n   y}\n", "D{k:D{a:S(x y)}}"},
      {"comment line inside a flow", "k: [a\n# c\n  ]\n", "D{k:L[S(a)]}"},
      // An empty sequence entry is a Null item.
      {"empty entry with a blank", "- \n- b\n", "L[N,S(b)]"},
      {"empty entry", "-\n- b\n", "L[N,S(b)]"},
      {"empty entries under a key", "k:\n  -\n  -\nm: 1\n", "D{k:L[N,N],m:F(1)}"},
      // Flow mappings: quoted keys and key-only entries.
      {"colon right after a quoted key", "k: {\"a\":b}\n", "D{k:D{a:S(b)}}"},
      {"quoted keys", "k: {\"a\": b, 'c':d, \"e\" : f}\n", "D{k:D{a:S(b),c:S(d),e:S(f)}}"},
      {"key-only entries", "k: {a, b: c}\n", "D{k:D{a:N,b:S(c)}}"},
      {"key-only entry last", "k: {a}\n", "D{k:D{a:N}}"},
      {"quoted key-only entries", "k: {\"a\", 'b'}\n", "D{k:D{a:N,b:N}}"},
      {"key without a value", "k: {a: , b: 1}\n", "D{k:D{a:N,b:F(1)}}"},
      {"two colons in a flow entry", "k: {a: b: c}\n", "error 4"},
      {"pair inside a flow sequence", "k: [a: b]\n", "error 4"},
      // Invented or lost data fails.
      {"second item at the root", "- a\nb: c\n", "error 4"},
      {"complex key", "? a\n: 1\n", "error 4"},
      {"mapping added without a key", "a: 1\n b: 2\n", "error 4"},
      {"sequence added without a key", "a: b\n- c\n", "error 4"},
      {"mapping in a folded value", "k:\n  hello\n  x: 1\n", "error 4"},
      {"continuation left of its owner", "a:\n  b\nc\n", "error 4"},
      {"continuation at its owner", "a: 1\nb\n", "error 4"},
      {"item continuation at its dash", "- a\nb\n", "error 4"},
      {"text after a closing quote", "a: \"x\" y\nb: z\n", "error 4"},
      {"text after a single quote", "a: 'x'y\n", "error 4"},
      {"text after a quoted key", "\"a\" b: c\n", "error 4"},
      {"text after a quoted flow item", "k: [\"a\" b]\n", "error 4"},
      {"text after a flow collection", "x: {y: z}in: v\n", "error 4"},
      {"text after an alias", "a: &x 1\nb: *x y\n", "error 4"},
      {"anchor at a line start", "&a a: b\n", "error 4"},
      {"alias at a line start", "a: &x 1\n*x\n", "error 4"},
      // ... while what they resemble still reads.
      {"comment after a closing quote", "a: \"x\" # c\nb: 'y'\n", "D{a:S(x),b:S(y)}"},
      {"quoted items and commas", "k: [\"a\" , 'b',c]\n", "D{k:L[S(a),S(b),S(c)]}"},
      {"quoted key after a dash", "- \"a b\": 1\n  c: 2\n", "L[D{a b:F(1),c:F(2)}]"},
      {"continuation with a dash", "k: a\n  - b\n", "D{k:S(a - b)}"},
      {"item continuation", "- a\n  b\n- c\n", "L[S(a b),S(c)]"},
      {"root continuation", "a\nb\n", "S(a b)"},
      {"flow closes before a comment", "k: [a] # c\nm: {b: 1}\n", "D{k:L[S(a)],m:D{b:F(1)}}"},
      // A block-scalar indicator starts text: every following line indented
      // more than the key belongs to it, folded as plain text is.
      {"block text holding a mapping", "k: |-\n  a: 1\n", "D{k:S(|- a: 1)}"},
      {"block text holding a comment", "k: |\n  # x\n", "D{k:S(| # x)}"},
      {"folded block text", "k: >\n  - a\n  b: c\n\n    [d\nm: 1\n", "D{k:S(> - a b: c [d),m:F(1)}"},
      {"block indicator with modifiers", "k: |2+ # note\n   x: \"y\n", "D{k:S(|2+ x: \"y)}"},
      {"block text as an item", "- |\n  a: 1\n- b\n", "L[S(| a: 1),S(b)]"},
      {"block text ends at the key's indent", "a:\n  k: >\n    x\n  m: 1\n",
       "D{a:D{k:S(> x),m:F(1)}}"},
      {"empty block text", "k: |\nm: 1\n", "D{k:S(|),m:F(1)}"},
      {"not a block indicator", "k: >x\nm: |a b\n", "D{k:S(>x),m:S(|a b)}"},
      // Empty collections at the root (as the dumper writes them).
      {"empty sequence at the root", "[]\n", "L[]"},
      {"empty mapping at the root", "{ } # c\n", "D{}"},
      {"empty sequence at the root, no line feed", "[]", "L[]"},
      {"content after an empty root", "[]\na: 1\n", "error 4"},
      {"flow with items at the root", "[1]\n", "error 8"},
      // ... also when the opener ends its line: no line of it becomes text.
      {"empty sequence over lines", "[\n]\n", "L[]"},
      {"indented empty sequence over lines", "\t[\n\t]", "L[]"},
      {"empty mapping over lines", "{\n\n  } # c\n", "D{}"},
      {"sequence with items over lines", "[\na,\nb\n]\n", "error 8"},
      {"sequence item on the next line", "[\n  1]\n", "error 8"},
      {"mapping with items over lines", "---\n{\n foo: 1\n bar: 2 }\n", "error 8"},
      {"carriage returns in a root flow", "{\r\n a: 1\r\n}\r\n", "error 8"},
      {"unclosed root flow over lines", "[\n\n", "error 3"},
      {"content after an empty root over lines", "[\n]\na: 1\n", "error 4"},
      // Flow values over lines read whole, the closer in any column.
      {"flow sequence value over lines", "a: [\n 1,\n 2\n]\nb: 3\n", "D{a:L[F(1),F(2)],b:F(3)}"},
      {"flow mapping value over lines", "a: {\n x: 1,\n y: 2\n}\n", "D{a:D{x:F(1),y:F(2)}}"},
      {"nested flow over lines", "a: [\n[1,\n2], {b:\n3}\n]\n", "D{a:L[L[F(1),F(2)],D{b:F(3)}]}"},
      {"flow item over lines", "- [\n  x\n]\n- y\n", "L[L[S(x)],S(y)]"},
  };
  for (const ReadCase &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string tree = ReadTree(c.text);
    if (std::strncmp(c.tree, "error ", 6) == 0) tree = tree.substr(0, std::strlen(c.tree));
    EXPECT_EQ(tree, c.tree) << c.text;
  }
}

// ---- Reading: bounds on hostile input -----------------------------------------------------------

std::string BillionLaughs(int levels, int fan) {
  std::string text = "a0: &a0 [lol]\n";
  for (int i = 1; i < levels; i++) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < fan; j++) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  return text;
}

TEST(YamlLimits, AliasExpansionIsCapped) {
  YamlDoc doc;
  // 10^9 copies if expanded: fails once the copies pass the cap.
  EXPECT_FALSE(doc.Read(BillionLaughs(10, 10)));
  EXPECT_EQ(doc.Error(), YAML_ERROR_LIMIT);

  // The same shape at a size within the cap reads in full.
  ASSERT_TRUE(doc.Read(BillionLaughs(4, 10)));
  Dictionary *root = Dictionary_Unwrap(doc.dict());
  Dictionary *a3 = nullptr;
  ASSERT_TRUE(Dictionary_GetList(root, "a3", &a3));
  EXPECT_EQ(Dictionary_GetCount(a3), 10);

  // A long chain of block mappings that each hold two aliases of the previous one.
  std::string chain = "m0: &m0 {v: 1}\n";
  for (int i = 1; i < 40; i++) {
    std::string n = std::to_string(i), p = std::to_string(i - 1);
    chain += "m" + n + ": &m" + n + "\n  x: *m" + p + "\n  y: *m" + p + "\n";
  }
  EXPECT_FALSE(doc.Read(chain));
  EXPECT_EQ(doc.Error(), YAML_ERROR_LIMIT);
}

TEST(YamlLimits, AliasCopiesMayNotDeepenTheTreeUnbounded) {
  // Each anchor nests the previous one 20 levels deeper.
  std::string text;
  for (int i = 0; i < 6; i++) {
    std::string n = std::to_string(i);
    text += "k" + n + ": &k" + n + " ";
    for (int j = 0; j < 20; j++) text += "[";
    text += i == 0 ? "x" : "*k" + std::to_string(i - 1);
    for (int j = 0; j < 20; j++) text += "]";
    text += "\n";
  }
  YamlDoc doc;
  EXPECT_FALSE(doc.Read(text));
  EXPECT_EQ(doc.Error(), YAML_ERROR_LIMIT);
}

std::string NestedBlock(int depth) {
  std::string text;
  for (int i = 0; i < depth; i++) text += std::string(static_cast<size_t>(i) * 2, ' ') + "k:\n";
  text += std::string(static_cast<size_t>(depth) * 2, ' ') + "v: 1\n";
  return text;
}

TEST(YamlLimits, NestingIsBounded) {
  YamlDoc doc;
  // 31 collections nest; the 32nd fails.
  EXPECT_TRUE(doc.Read(NestedBlock(30)));
  EXPECT_FALSE(doc.Read(NestedBlock(31)));
  EXPECT_EQ(doc.Error(), YAML_ERROR_LIMIT);
  EXPECT_FALSE(doc.Read(NestedBlock(5000)));
  EXPECT_EQ(doc.Error(), YAML_ERROR_LIMIT);

  std::string flow = "k: " + std::string(30, '[') + std::string(30, ']') + "\n";
  EXPECT_TRUE(doc.Read(flow));
  flow = "k: " + std::string(31, '[') + std::string(31, ']') + "\n";
  EXPECT_FALSE(doc.Read(flow));
  EXPECT_EQ(doc.Error(), YAML_ERROR_SYNTAX);
  EXPECT_FALSE(doc.Read("k: " + std::string(100000, '[') + "\n"));
  EXPECT_EQ(doc.Error(), YAML_ERROR_SYNTAX);

  std::string dashes;
  for (int i = 0; i < 200; i++) dashes += std::string(static_cast<size_t>(i) * 2, ' ') + "-\n";
  EXPECT_FALSE(doc.Read(dashes));
  EXPECT_EQ(doc.Error(), YAML_ERROR_LIMIT);
}

TEST(YamlLimits, KeysAndAnchors) {
  YamlDoc doc;
  // The Dictionary keeps keys of up to 127 bytes; a longer key is refused, never cut.
  EXPECT_TRUE(doc.Read(std::string(127, 'k') + ": 1\n"));
  EXPECT_FALSE(doc.Read(std::string(128, 'k') + ": 1\n"));
  EXPECT_EQ(doc.Error(), YAML_ERROR_LIMIT);
  // A hash prefix is not stored, so it does not count.
  EXPECT_TRUE(doc.Read("." + std::string(127, 'k') + ": 1\n"));
  // The reader's own key buffer bound.
  EXPECT_FALSE(doc.Read(std::string(319, 'k') + ": 1\n"));
  EXPECT_EQ(doc.Error(), YAML_ERROR_STOP);

  EXPECT_TRUE(doc.Read("a: &" + std::string(30, 'n') + " 1\n"));
  EXPECT_FALSE(doc.Read("a: &" + std::string(31, 'n') + " 1\n"));
  EXPECT_EQ(doc.Error(), YAML_ERROR_STOP);
}

// Random and mutated input never crashes, hangs or leaks; the sanitizer build
// checks every access.
TEST(YamlLimits, HostileBytes) {
  static const char kSeed[] =
      "name: x\nsteps:\n- id: a\n  args: [1, 'b', \"c\\u00e9\", {k: *a}]\n  &a anchor: v\n"
      "---\n... # c\n'q''': \"\\U0001F600\"\n";
  static const char kAlphabet[] = "-:[]{},#&*!|>'\"%@` \t\r\n.\\xu0aZ9";
  std::mt19937 random(12345);
  YamlDoc doc;
  for (int round = 0; round < 3000; round++) {
    std::string text = kSeed;
    int edits = 1 + static_cast<int>(random() % 12);
    for (int e = 0; e < edits; e++) {
      size_t at = random() % (text.size() + 1);
      char c = kAlphabet[random() % (sizeof(kAlphabet) - 1)];
      switch (random() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text[at] = c; break;
        default: if (at < text.size()) text.erase(at, 1); break;
      }
    }
    doc.Read(text);
    std::string dumped = doc.Dump();
    EXPECT_FALSE(dumped.empty());
  }
  for (int round = 0; round < 500; round++) {
    std::string text(static_cast<size_t>(random() % 200), '\0');
    for (char &c : text) c = static_cast<char>(random() % 255 + 1);
    doc.Read(text);
  }
}

// ---- Streams and files -------------------------------------------------------------------------

// A stream over a memory block that can neither peek nor tell its size, like a pipe.
struct PlainStream {
  Stream stream;
  StreamInterface ops;
  std::string data;
  size_t position = 0;

  explicit PlainStream(std::string text) : data(std::move(text)) {
    std::memset(&ops, 0, sizeof(ops));
    ops.Read = [](void *self, void *buffer, int32_t length, int32_t *got) {
      PlainStream *s = static_cast<PlainStream *>(self);
      size_t n = std::min(static_cast<size_t>(length), s->data.size() - s->position);
      std::memcpy(buffer, s->data.data() + s->position, n);
      s->position += n;
      *got = static_cast<int32_t>(n);
      return n > 0;
    };
    stream.self = this;
    stream.ops = &ops;
    stream.last_error = 0;
    stream.inner = nullptr;
  }
};

TEST(YamlStreams, ReadStreamLeavesTheRestUnread) {
  YamlDoc doc;
  const char text[] = "k: v\n---\nm: w\n";
  StreamView *view = StreamView_Create();
  StreamView_SetBuffer(view, const_cast<char *>(text), sizeof(text) - 1, sizeof(text) - 1);
  Stream *stream = StreamView_GetStream(view);
  EXPECT_FALSE(Yaml_ReadStream(doc.yaml(), stream));
  EXPECT_EQ(doc.Error(), YAML_ERROR_END_OF_DOCUMENT);
  EXPECT_EQ(Stream_GetLastError(stream), YAML_ERROR_END_OF_DOCUMENT);
  EXPECT_EQ(doc.Tree(), "D{k:S(v)}");
  int64_t position = 0;
  ASSERT_TRUE(Stream_Tell(stream, &position));
  EXPECT_EQ(position, 9); // just after the "---" line
  StreamView_Release(&view);
}

TEST(YamlStreams, ErrorsAreRecordedOnTheStream) {
  YamlDoc doc;
  MemStream *memory = MemStream_Create();
  MemStream_SetAutoGrow(memory, true);
  Stream *stream = MemStream_GetStream(memory);
  const char bad[] = "k: \"\\q\"\n";
  int32_t written = 0;
  ASSERT_TRUE(Stream_Write(stream, bad, sizeof(bad) - 1, &written));
  ASSERT_TRUE(Stream_Seek(stream, 0, STREAM_SEEK_SET));
  EXPECT_FALSE(Yaml_ReadStreamBuffered(doc.yaml(), stream));
  EXPECT_EQ(Stream_GetLastError(stream), YAML_ERROR_ESCAPE);

  // A stream that already carries an error fails the read and keeps its error.
  ASSERT_TRUE(Stream_Seek(stream, 0, STREAM_SEEK_SET));
  EXPECT_FALSE(Yaml_ReadStream(doc.yaml(), stream));
  EXPECT_EQ(Stream_GetLastError(stream), YAML_ERROR_ESCAPE);
  MemStream_Release(&memory);

  // A UTF-16 mark is recorded as error 4.
  const char utf16[] = "\xFF\xFEk\0";
  StreamView *view = StreamView_Create();
  StreamView_SetBuffer(view, const_cast<char *>(utf16), 4, 4);
  EXPECT_FALSE(Yaml_ReadStream(doc.yaml(), StreamView_GetStream(view)));
  EXPECT_EQ(Stream_GetLastError(StreamView_GetStream(view)), YAML_ERROR_SYNTAX);
  StreamView_Release(&view);
}

TEST(YamlStreams, StreamsWithoutSize) {
  YamlDoc doc;
  PlainStream plain("a: 1\nb: [x, y]\n");
  EXPECT_TRUE(Yaml_ReadStreamBuffered(doc.yaml(), &plain.stream));
  EXPECT_EQ(doc.Tree(), "D{a:F(1),b:L[S(x),S(y)]}");

  PlainStream empty("");
  EXPECT_FALSE(Yaml_ReadStream(doc.yaml(), &empty.stream));
  EXPECT_EQ(doc.Error(), YAML_ERROR_EMPTY);
}

// The chunked driving loop: each call consumes at most the stream's size and
// the caller calls again until it reports the end.
TEST(YamlStreams, ParseChunk) {
  YamlDoc doc;
  const char text[] = "a: 1\nb: 2\n";
  StreamView *view = StreamView_Create();
  StreamView_SetBuffer(view, const_cast<char *>(text), sizeof(text) - 1, sizeof(text) - 1);
  Yaml_Reset(doc.yaml());
  int calls = 0;
  while (Yaml_ParseChunk(doc.yaml(), StreamView_GetStream(view))) calls++;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(doc.Error(), 0);
  EXPECT_EQ(doc.Tree(), "D{a:F(1),b:F(2)}");
  StreamView_SetBuffer(view, const_cast<char *>(text), 0, 0);
  EXPECT_FALSE(Yaml_ParseChunk(doc.yaml(), StreamView_GetStream(view)));
  EXPECT_EQ(doc.Error(), YAML_ERROR_EMPTY);
  StreamView_Release(&view);
}

TEST(YamlStreams, ReadFile) {
  TempHome home;
  YamlDoc doc;
  // Larger than the 4096-byte read buffer, so that it is refilled.
  std::string text = "\xEF\xBB\xBFitems:\n";
  for (int i = 0; i < 500; i++) text += "  - name: item" + std::to_string(i) + "\n    n: 1\n";
  std::string path = home.Join("doc.yaml");
  ASSERT_TRUE(WriteTextFile(path, text));
  ASSERT_TRUE(Yaml_ReadFile(doc.yaml(), path.c_str()));
  Dictionary *items = nullptr;
  ASSERT_TRUE(Dictionary_GetList(Dictionary_Unwrap(doc.dict()), "items", &items));
  EXPECT_EQ(Dictionary_GetCount(items), 500);

  LogCapture log(home.Join("log.txt"));
  std::string missing = home.Join("missing.yaml");
  EXPECT_FALSE(Yaml_ReadFile(doc.yaml(), missing.c_str()));
  EXPECT_EQ(log.Count("Unable to open file (" + missing + ")"), 1);
  EXPECT_EQ(doc.Tree(), "");
}

TEST(YamlLog, ErrorsAreLoggedWithTheirPosition) {
  TempHome home;
  LogCapture log(home.Join("log.txt"));
  YamlDoc doc;
  EXPECT_FALSE(doc.Read("a: 1\nk: \"x\\q\"\n"));
  EXPECT_EQ(log.Count("Unexpected escape character in string [q @ 2:7]"), 1);
  EXPECT_FALSE(doc.Read("-x\n"));
  EXPECT_EQ(log.Count("Unexpected character parsing block sequence [x @ 1:2]"), 1);
  EXPECT_FALSE(doc.Read("k: \"abc"));
  EXPECT_EQ(log.Count("Unexpected end of stream [1:8]"), 1);
  EXPECT_FALSE(doc.Read(BillionLaughs(10, 10)));
  EXPECT_EQ(log.Count("Alias expansion exceeded node limit"), 1);
  EXPECT_TRUE(doc.Read("k: @v\n"));
  EXPECT_EQ(log.Count("Invalid use of Reserved Indicator [@ @ 1:4]"), 1);
  for (const std::string &line : log.Matching("Unexpected"))
    EXPECT_NE(line.find("YAML."), std::string::npos) << line;
}

// A failed read keeps its first message and where it was given, for whoever
// reports the failure; the end of the input is where the input ended, not
// after the line breaks the reader supplies to close what is open.
TEST(YamlLog, AFailedReadKeepsItsFirstMessageAndItsPlace) {
  struct Case {
    const char *text;
    const char *message; // "" for a read that succeeds
    int32_t line, column;
  } cases[] = {
      {"a: 1\nk: \"x\\q\"\n", "Unexpected escape character in string [q @ 2:7]", 2, 7},
      {"k: \"abc", "Unexpected end of stream [1:8]", 1, 8},
      {"start:\n  type: Probe\n  note: \"open\n", "Unexpected end of stream [4:1]", 4, 1},
      {"a: 1\nb: [unclosed\n", "Unexpected end of stream [3:1]", 3, 1},
      {"a: 1\nb: [unclosed", "Unexpected end of stream [2:13]", 2, 13},
      {"\xFF\xFE" "a", "UTF-16 byte-order mark: only UTF-8 is read [@ 1:1]", 1, 1},
      {"a: [1, 2]\n", "", 0, 0},
  };
  YamlDoc doc;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(doc.Read(c.text), c.message[0] == '\0');
    int32_t line = -1, column = -1;
    EXPECT_STREQ(Yaml_GetErrorText(doc.yaml(), &line, &column), c.message);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(column, c.column);
  }
}

// At verbose level 9 every node is traced with the key path that names it.
TEST(YamlLog, NodeTrace) {
  TempHome home;
  std::string path = home.Join("yaml.log");
  Debug_SetFlags(DEBUG_FLAG_FILE);
  Log_Open(Log_Get(), "prog --debug --verbose=9YAML", path.c_str(), LOG_DEBUG);
  {
    YamlDoc doc;
    EXPECT_TRUE(doc.Read("a:\n  b: [x]\n"));
  }
  Debug_SetFlags(0);
  Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);
  std::string log = ReadTextFile(path);
  // Each node is named by its key path; the scalar with its text.
  for (const char *line : {"DEBUG - YAML.", "path a type", "path a\\b type",
                           "path a\\b\\ type", "buffer x buffer_size 1"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// ---- Dumper ------------------------------------------------------------------------------------

std::string DumpOf(const char *literal) {
  YamlDoc doc;
  TestDict_Fill(doc.dict(), literal);
  return doc.Dump();
}

TEST(YamlDump, Output) {
  struct Case {
    const char *tree;
    const char *yaml;
  };
  static const Case kCases[] = {
      {"{a:1,b:\"x y\"}", "a: 1\nb: x y\n"},
      {"{a:{b:true,c:null},d:2.5}", "a:\n  b: true\n  c: null\nd: 2.5\n"},
      {"{l:[1,\"x\",{k:v},[2]]}", "l:\n  - 1\n  - x\n  -\n    k: v\n  -\n    - 2\n"},
      {"{[{k:v}]}", "-\n  k: v\n"},
      {"{colon:\"a: b\"}", "colon: 'a: b'\n"},
      {"{hash:\"a #b\"}", "hash: 'a #b'\n"},
      {"{quote:\"'q'\"}", "quote: '''q'''\n"},
      {"{lead:\" x\"}", "lead: ' x'\n"},
      {"{trail:\"x \"}", "trail: \"x \"\n"},
      {"{empty:\"\"}", "empty: \"\"\n"},
      {"{tab:\"a\tb\"}", "tab: \"a\\tb\"\n"},
      {"{nl:\"a\nb\"}", "nl: \"a\\nb\"\n"},
      {"{back:\"a\\\\b\"}", "back: \"a\\\\b\"\n"},
      // Strings that would read back as another kind are quoted.
      {"{n:\"123\",b:\"true\",z:\"null\",f:\"-1.5e3\",h:\"0x1F\",d:\".\"}",
       "'n': '123'\nb: 'true'\nz: 'null'\nf: '-1.5e3'\nh: '0x1F'\nd: '.'\n"},
      {"{s:\"True\",t:\"NULL\"}", "s: 'True'\nt: 'NULL'\n"},
      // ... and so are those that other YAML readers would type.
      {"{a:yes,b:Off,c:\"~\",d:\"1.2.3\",e:\"2001-12-14\",f:\"-5x\",g:v1.2,h:\"x-1\"}",
       "a: 'yes'\nb: 'Off'\nc: '~'\nd: '1.2.3'\ne: '2001-12-14'\nf: '-5x'\ng: v1.2\nh: x-1\n"},
      // Indicators at the start, and a colon at the end.
      {"{a:\"-x\",b:\"*x\",c:\"&x\",d:\"@x\",e:\"[x\",f:\"x:\"}",
       "a: '-x'\nb: '*x'\nc: '&x'\nd: '@x'\ne: '[x'\nf: 'x:'\n"},
      // Keys: a "#" anywhere, a leading dash, a colon-blank.
      {"{\"a#b\":1,\"-k\":2,\"x: y\":3}", "'a#b': 1\n'-k': 2\n'x: y': 3\n"},
      {"{k:[],m:{}}", "k: []\nm: {}\n"},
      {"{l:[[],{}]}", "l:\n  - []\n  - {}\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.tree);
    EXPECT_EQ(DumpOf(c.tree), c.yaml);
  }
}

TEST(YamlDump, HashFlaggedKeysAndNonAscii) {
  YamlDoc doc;
  ASSERT_TRUE(doc.Read(".hidden: 1\nname: \"caf\\u00e9 \\U0001F600\"\n"));
  std::string dump = doc.Dump();
  // A character above U+FFFF is one \U escape.
  EXPECT_EQ(dump, ".hidden: 1\nname: \"caf\\u00E9 \\U0001F600\"\n");
  YamlDoc back;
  ASSERT_TRUE(back.Read(dump));
  EXPECT_EQ(back.Tree(), doc.Tree());
}

TEST(YamlDump, FailuresAndBuffers) {
  YAML *yaml = Yaml_Create();
  MemStream *memory = MemStream_Create();
  MemStream_SetAutoGrow(memory, true);
  EXPECT_FALSE(Yaml_WriteStream(yaml, MemStream_GetStream(memory)));
  int32_t length = -1;
  EXPECT_FALSE(Yaml_GetWriteLength(yaml, &length));
  EXPECT_EQ(length, 0);
  MemStream_Release(&memory);
  Yaml_Release(&yaml);

  YamlDoc doc;
  TestDict_Fill(doc.dict(), "{a:\"some text\",b:[1,2,3]}");
  std::string expected = "a: some text\nb:\n  - 1\n  - 2\n  - 3\n";
  EXPECT_EQ(doc.Dump(), expected);
  char small[10];
  int32_t written = -1;
  EXPECT_FALSE(Yaml_WriteBuffer(doc.yaml(), small, sizeof(small), &written));
  EXPECT_EQ(written, 10);
  EXPECT_EQ(std::string(small, 10), expected.substr(0, 10));

  // Output larger than the writer's 4096-byte buffer goes out in pieces.
  Dictionary_Clear(doc.dict());
  Dictionary *list = nullptr;
  Dictionary_AddList(doc.dict(), "l", &list, nullptr);
  for (int i = 0; i < 3000; i++) Dictionary_AddString(list, nullptr, "item", nullptr);
  std::string big = doc.Dump();
  EXPECT_EQ(big.size(), 3u + 3000u * 9u);
}

// No depth of tree exhausts the stack: the dump of a chain of 50000 mappings
// is measured in full. A dump deeper than the reader's bound does not read back.
TEST(YamlDump, DeepTree) {
  YamlDoc doc;
  Dictionary *level = doc.dict();
  const int64_t kDepth = 50000;
  for (int64_t i = 0; i < kDepth; i++) Dictionary_AddDictionary(level, "k", &level, nullptr);
  Dictionary_AddString(level, "leaf", "x", nullptr);
  NullStream *counter = NullStream_Create();
  ASSERT_TRUE(Yaml_WriteStream(doc.yaml(), NullStream_GetStream(counter)));
  // Line d holds 2d blanks and "k:"; the last line the leaf.
  int64_t expected = kDepth * (kDepth - 1) + kDepth * 3 + 2 * kDepth + 8;
  EXPECT_EQ(NullStream_GetLength(counter), expected);
  int32_t length = 0;
  EXPECT_FALSE(Yaml_GetWriteLength(doc.yaml(), &length)) << "longer than 32 bits";
  NullStream_Release(&counter);

  YamlDoc shallow;
  level = shallow.dict();
  for (int i = 0; i < 40; i++) Dictionary_AddDictionary(level, "k", &level, nullptr);
  Dictionary_AddString(level, "leaf", "x", nullptr);
  YamlDoc back;
  EXPECT_FALSE(back.Read(shallow.Dump()));
  EXPECT_EQ(back.Error(), YAML_ERROR_LIMIT);
}

// Every string reads back as the same String, wherever it stands.
TEST(YamlDump, StringsRoundTrip) {
  static const char *const kStrings[] = {
      "plain", "two words", "a: b", "a:", ":a", "a #b", "a#b", "#a", "- a", "-a", "-", "--",
      "---", "...", "..x", ".", ".5", "'", "''", "\"", "it's", "a\\b", "\\", "[a]", "{a}", "]",
      "}", ",", "a, b", "&a", "*a", "!a", "|", ">", "%a", "@a", "`a", "?", "? a", " lead",
      "trail ", "  both  ", "\t", "a\tb", "line\nbreak", "cr\r\nlf", "123", "-1", "+1", "0x1F",
      "0o7", "1e5", "1.5", "true", "False", "NULL", "null", "~", "yes", "caf\xC3\xA9",
      "\xF0\x9F\x98\x80 smile", "x\x01y", "a  b", "http://x.y/z?q=1#frag", "C:\\dir\\file",
      "<<", "=", "key: value # comment", "a\\uD83D\\uDE00b", "\\\\u0041",
  };
  for (const char *s : kStrings) {
    SCOPED_TRACE(s);
    // As a mapping value, a sequence item and a nested sequence item.
    YamlDoc doc;
    Dictionary *map = nullptr;
    Dictionary_AddDictionary(doc.dict(), nullptr, &map, nullptr);
    Dictionary_AddString(map, "v", s, nullptr);
    Dictionary *list = nullptr;
    Dictionary_AddList(map, "l", &list, nullptr);
    Dictionary_AddString(list, nullptr, s, nullptr);
    Dictionary_AddString(list, nullptr, "after", nullptr);
    std::string dump = doc.Dump();
    YamlDoc back;
    ASSERT_TRUE(back.Read(dump)) << dump;
    EXPECT_EQ(back.Tree(), doc.Tree()) << dump;

    // As a key; a backslash in a key names a path and is left out here.
    if (std::strchr(s, '\\') != nullptr) continue;
    YamlDoc keyed;
    Dictionary *outer = nullptr;
    Dictionary_AddDictionary(keyed.dict(), nullptr, &outer, nullptr);
    Dictionary_AddString(outer, s, "v", nullptr);
    Dictionary *inner = nullptr;
    Dictionary_AddDictionary(outer, "in", &inner, nullptr);
    Dictionary_AddString(inner, s, "w", nullptr);
    std::string key_dump = keyed.Dump();
    YamlDoc key_back;
    ASSERT_TRUE(key_back.Read(key_dump)) << key_dump;
    EXPECT_EQ(key_back.Tree(), keyed.Tree()) << key_dump;
  }
}

TEST(YamlDump, DocumentRoundTrip) {
  static const char kDocument[] =
      "# A workflow\n"
      "---\n"
      "name: Install Suite\n"
      "version: \"2.1\"\n"
      "settings: &defaults\n"
      "  retries: 3\n"
      "  timeout: 30.5\n"
      "  verbose: false\n"
      "steps:\n"
      "  - id: download\n"
      "    url: https://example.com/file.zip\n"
      "    options: *defaults\n"
      "    headers: {Accept: application/json, X-Token: abc}\n"
      "    targets: [a, b, 'c d']\n"
      "  - id: unpack\n"
      "    when: null\n"
      "    args:\n"
      "    - --force\n"
      "    - \"--dest=/opt/app\"\n"
      "  -\n"
      "    id: empty\n"
      "    list: []\n"
      "    map: {}\n"
      ".private: yes\n"
      "env:\n"
      "  MSG: 'hello: world'\n"
      "  multi: this is\n"
      "    a folded line\n";
  YamlDoc doc;
  ASSERT_TRUE(doc.Read(kDocument));
  std::string first = doc.Dump();
  YamlDoc back;
  ASSERT_TRUE(back.Read(first)) << first;
  EXPECT_EQ(back.Tree(), doc.Tree());
  // The dump of the dump is the same text.
  EXPECT_EQ(back.Dump(), first);
}

// What the dumper writes, the reader reads back to the same tree: random
// trees of every shape (empty collections at the root included), and the
// dump of the tree read back is the same text.
TEST(YamlDump, GeneratedTreesRoundTrip) {
  YamlTreeGenerator generator(4242);
  YamlDoc doc;
  YamlDoc back;
  for (int round = 0; round < 3000; round++) {
    generator.Fill(doc.dict());
    std::string dump = doc.Dump();
    SCOPED_TRACE(dump);
    ASSERT_TRUE(back.Read(dump)) << "error " << back.Error() << " in round " << round;
    ASSERT_EQ(back.Tree(), doc.Tree()) << "round " << round;
    ASSERT_EQ(back.Dump(), dump);
  }
}

// Int64 items have no YAML form of their own: they read back as Float64 with
// the same text.
TEST(YamlDump, NumbersReadBackAsFloat64) {
  YamlDoc doc;
  Dictionary *map = nullptr;
  Dictionary_AddDictionary(doc.dict(), nullptr, &map, nullptr);
  Dictionary_AddInt64(map, "i", -42, nullptr);
  Dictionary_AddFloat64(map, "f", 0.25, nullptr);
  YamlDoc back;
  ASSERT_TRUE(back.Read(doc.Dump()));
  EXPECT_EQ(back.Tree(), "D{i:F(-42),f:F(0.25)}");
}

// ---- Object ------------------------------------------------------------------------------------

TEST(YamlObject, CreateResetRelease) {
  YAML *yaml = Yaml_Create();
  EXPECT_EQ(yaml->header.ClassId, YAML_CLASS_ID);
  EXPECT_EQ(yaml->header.RefCount, 1);
  EXPECT_EQ(yaml->dot_prefix, 1);
  TestRoot root("{a:1}");
  Yaml_SetDictionary(yaml, root);
  EXPECT_TRUE(Yaml_Reset(yaml));
  EXPECT_EQ(Dictionary_GetCount(root), 0);
  EXPECT_EQ(yaml->line, 1);
  EXPECT_EQ(yaml->column, 1);
  EXPECT_EQ(yaml->type[0].type, YAMLType::kLineStart);
  YAML *second = static_cast<YAML *>(Class_AddRef(yaml));
  EXPECT_FALSE(Yaml_Release(&yaml));
  EXPECT_EQ(yaml, nullptr);
  EXPECT_TRUE(Yaml_Release(&second));
}

TEST(YamlObjectDeathTest, ChecksItsArguments) {
  EXPECT_DEATH(Yaml_GetError(nullptr), "Pointer is NULL");
  Dictionary *dict = Dictionary_Create();
  EXPECT_DEATH(Yaml_SetDictionary(reinterpret_cast<YAML *>(dict), nullptr), "Class mismatch");
  Dictionary_Release(&dict);
  YAML *yaml = Yaml_Create();
  EXPECT_DEATH(Yaml_ReadStream(yaml, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Yaml_ReadFile(yaml, nullptr), "Pointer is NULL");
  Yaml_Release(&yaml);
}

} // namespace
