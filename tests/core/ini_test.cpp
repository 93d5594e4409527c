// The INI reader and writer: files written by Python's configparser (run as
// a real process) read to the values it wrote, a rewrite changes only the
// value that was set (in every encoding), and the line rules hold.
#include "core/ini.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/memstream.h"
#include "core/streamview.h"
#include "core/strw.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/filter_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

struct IniObject {
  Ini *ini = Ini_Create();
  ~IniObject() {
    // The last release empties the attached Dictionary; detach first.
    Ini_SetDictionary(ini, nullptr);
    Ini_Release(&ini);
  }
  operator Ini *() const { return ini; }
};

bool ReadBytes(Ini *ini, const std::string &bytes) {
  StreamView *view = StreamView_Create();
  StreamView_SetBuffer(view, const_cast<char *>(bytes.data()), static_cast<int64_t>(bytes.size()),
                       static_cast<int64_t>(bytes.size()));
  bool ok = Ini_ReadStream(ini, StreamView_GetStream(view));
  StreamView_Release(&view);
  return ok;
}

std::string WriteBytes(Ini *ini) {
  MemStream *memory = MemStream_Create();
  MemStream_SetAutoGrow(memory, true);
  Stream *stream = MemStream_GetStream(memory);
  EXPECT_TRUE(Ini_WriteStream(ini, stream));
  std::string out(static_cast<size_t>(MemStream_GetLength(memory)), '\0');
  int32_t got = 0;
  MemStream_PeekAt(memory, 0, out.data(), static_cast<int32_t>(out.size()), &got);
  MemStream_Release(&memory);
  return out;
}

// UTF-8 text in an encoding, with its mark.
std::string Encode(const std::string &text, uint32_t encoding) {
  std::string out;
  if (encoding == STREAM_ENCODING_UTF8) out = "\xEF\xBB\xBF";
  if (encoding == STREAM_ENCODING_UTF16LE) out = "\xFF\xFE";
  if (encoding == STREAM_ENCODING_UTF16BE) out = "\xFE\xFF";
  if (encoding == STREAM_ENCODING_NONE || encoding == STREAM_ENCODING_UTF8) return out + text;
  bool big = encoding == STREAM_ENCODING_UTF16BE || encoding == STREAM_ENCODING_ZERO_FIRST;
  for (char16_t unit : StringW_FromUtf8String(text)) {
    char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    out += big ? high : low;
    out += big ? low : high;
  }
  return out;
}

const char kDocument[] =
    "; settings of the tool\r\n"
    "top = level\r\n"
    "\r\n"
    "[paths]\r\n"
    "home=C:\\\\Users\\\\me\r\n"
    "  ; indented comment\r\n"
    "empty=\r\n"
    "name   =   spaced value   \r\n"
    "dup=1\r\n"
    "dup=2\r\n"
    "\r\n"
    "; between sections\r\n"
    "[caf\xC3\xA9]\r\n"
    "smile=\xF0\x9F\x98\x80 \xE2\x82\xAC\r\n"
    "last=end";

TEST(IniRead, ReadsValuesSectionsAndEncodings) {
  for (uint32_t encoding : {static_cast<uint32_t>(STREAM_ENCODING_NONE), static_cast<uint32_t>(STREAM_ENCODING_UTF8),
                            static_cast<uint32_t>(STREAM_ENCODING_UTF16LE), static_cast<uint32_t>(STREAM_ENCODING_UTF16BE),
                            static_cast<uint32_t>(STREAM_ENCODING_ZERO_SECOND), static_cast<uint32_t>(STREAM_ENCODING_ZERO_FIRST)}) {
    IniObject ini;
    TestRoot root;
    Ini_SetDictionary(ini, root);
    ASSERT_TRUE(ReadBytes(ini, Encode(kDocument, encoding))) << encoding;
    EXPECT_EQ(Ini_GetEncoding(ini), encoding);
    EXPECT_EQ(TestDict_Describe(root),
              "{top:\"level\",paths:{home:\"C:\\Users\\me\",empty:\"\",name:\"spaced value\","
              "dup:\"1\",dup:\"2\"},caf\xC3\xA9:{smile:\"\xF0\x9F\x98\x80 \xE2\x82\xAC\",last:\"end\"}}")
        << encoding;
  }
}

TEST(IniRewrite, ChangesOnlyTheValueThatWasSet) {
  const std::string expected = std::string(kDocument).replace(
      std::string(kDocument).find("spaced value   "), 15, "new;value\\t");
  for (uint32_t encoding : {static_cast<uint32_t>(STREAM_ENCODING_NONE), static_cast<uint32_t>(STREAM_ENCODING_UTF8),
                            static_cast<uint32_t>(STREAM_ENCODING_UTF16LE), static_cast<uint32_t>(STREAM_ENCODING_UTF16BE),
                            static_cast<uint32_t>(STREAM_ENCODING_ZERO_SECOND)}) {
    IniObject ini;
    TestRoot root;
    Ini_SetDictionary(ini, root);
    ASSERT_TRUE(ReadBytes(ini, Encode(kDocument, encoding)));
    // Unchanged, the document comes back byte for byte.
    EXPECT_EQ(WriteBytes(ini), Encode(kDocument, encoding)) << encoding;
    Dictionary_SetString(TestDict_Child(root, "paths"), "name", "new;value\t");
    EXPECT_EQ(WriteBytes(ini), Encode(expected, encoding)) << encoding;
  }
}

TEST(IniRewrite, AddsAfterTheLastPairAndDropsWhatWasRemoved) {
  IniObject ini;
  TestRoot root;
  Ini_SetDictionary(ini, root);
  ASSERT_TRUE(ReadBytes(ini, "[a]\nx=1\ny=2\n\n; about b\n[b]\nz=3\n"));
  Dictionary *a = TestDict_Child(root, "a");
  Dictionary_SetString(a, "new", "4");
  Dictionary_Remove(a, "x");
  Dictionary_Remove(root, "b");
  Dictionary *c = nullptr;
  Dictionary_SetDictionary(root, "c", nullptr, &c);
  Dictionary_SetString(c, "k", "v");
  EXPECT_EQ(WriteBytes(ini), "[a]\ny=2\nnew=4\n\n; about b\n[c]\nk=v\n\n");
}

TEST(IniWrite, PlainLayoutWithoutADocument) {
  IniObject ini;
  TestRoot root("{r:\"1\",n:null,b:true,s:{k:\"a\\\\b\",deep:{x:\"1\"},list:[1]},t:{}}");
  Dictionary_SetString(TestDict_Child(root, "s"), "ml", "one\ntwo\r\tthree");
  Ini_SetDictionary(ini, root);
  EXPECT_EQ(WriteBytes(ini),
            "r=1\r\nn=null\r\nb=true\r\n\r\n[s]\r\nk=a\\\\b\r\nml=one\\ntwo\\r\\tthree\r\n\r\n[t]\r\n\r\n");
  // It reads back to the same values (the nested Dictionary is not written).
  std::string text = WriteBytes(ini);
  IniObject again;
  TestRoot back;
  Ini_SetDictionary(again, back);
  ASSERT_TRUE(ReadBytes(again, text));
  EXPECT_EQ(TestDict_Describe(back),
            "{r:\"1\",n:\"null\",b:\"true\",s:{k:\"a\\b\",ml:\"one\ntwo\r\tthree\"},t:{}}");
}

TEST(IniRead, LineRules) {
  struct Case {
    std::string input;
    bool ok;
    const char *expected;  // description, or the log text of the failure
  } cases[] = {
      {"a=1\n[s]\nb=2\nb=3\n", true, R"({a:"1",s:{b:"2",b:"3"}})"},
      {"k=;x\n", true, R"({k:";x"})"},
      {"=dropped\nk=\\n\\:\\;\\\\\\q\n", true, "{k:\"\n:;\\\\q\"}"},
      {"k=a\n\tb\n\n\tc\nn=2\n", true, "{k:\"a\nb\n\nc\",n:\"2\"}"},
      {"[s]\n  x = 1\n", true, R"({s:{x:"1"}})"},
      {"   \n[s]\n", true, "{s:{}}"},
      {"k=" + std::string(8189, 'v') + "\n", true, nullptr},
      {"k=" + std::string(8190, 'v') + "\n", false, "Line too long [8192 @ Line 1]"},
      {"a=1\n[broken\n", false, "Malformed section header [[broken @ Line 2]"},
      {"[s]\nno pair here\n", false, "Malformed key/value pair format [no pair here @ Line 2]"},
      {"# hash comment\n", false, "Malformed key/value pair format [# hash comment @ Line 1]"},
      {" [indented]\n", false, "Malformed key/value pair format [ [indented] @ Line 1]"},
      {std::string(200, 'k') + "=1\n", false, "Key too long"},
  };
  TempHome home;
  for (const Case &c : cases) {
    LogCapture log(home.Join("log.txt"));
    IniObject ini;
    TestRoot root;
    Ini_SetDictionary(ini, root);
    EXPECT_EQ(ReadBytes(ini, c.input), c.ok) << c.input.substr(0, 60);
    if (c.expected == nullptr) continue;
    if (c.ok) EXPECT_EQ(TestDict_Describe(root), c.expected) << c.input;
    else EXPECT_EQ(log.Count(c.expected), 1) << c.input.substr(0, 60);
  }
}

TEST(IniRead, Utf16SurrogatePairsBecomeOneCharacter) {
  IniObject ini;
  TestRoot root;
  Ini_SetDictionary(ini, root);
  // Little-endian without a mark: k=U+1F600.
  std::string bytes("k\0=\0\x3D\xD8\x00\xDE", 8);
  ASSERT_TRUE(ReadBytes(ini, bytes));
  EXPECT_EQ(Ini_GetEncoding(ini), static_cast<uint32_t>(STREAM_ENCODING_ZERO_SECOND));
  EXPECT_EQ(TestDict_Describe(root), "{k:\"\xF0\x9F\x98\x80\"}");
  EXPECT_EQ(WriteBytes(ini), bytes);
}

// Half a pair is no character: the read fails at its line, whichever half
// it is and wherever it stands.
TEST(IniRead, Utf16LoneSurrogatesAreMalformed) {
  const std::string cases[] = {
      std::string("\xFF\xFE" "k\0=\0\x3D\xD8\r\0\n\0", 12),   // high, then a line break
      std::string("\xFF\xFE" "k\0=\0\x00\xDEx\0", 10),           // low alone
      std::string("\xFF\xFE" "a\0=\0\r\0\n\0k\0=\0\x3D\xD8", 16), // high at the end
  };
  TempHome home;
  for (const std::string &bytes : cases) {
    LogCapture log(home.Join("log.txt"));
    IniObject ini;
    TestRoot root;
    Ini_SetDictionary(ini, root);
    EXPECT_FALSE(ReadBytes(ini, bytes)) << TestDict_Describe(root);
    EXPECT_EQ(log.Count("Lone surrogate in UTF-16 text"), 1) << TestDict_Describe(root);
  }
}

// configparser writes " = ", lower-cases keys, continues multi-line values
// on indented lines and ends each section with a blank line.
TEST(IniConfigparser, ReadsItsFilesAndItReadsOurRewrite) {
  TempHome home;
  std::string path = home.Join("conf.ini");
  const std::string script =
      "import configparser, sys\n"
      "c = configparser.ConfigParser(interpolation=None)\n"
      "c['DEFAULT'] = {'base': 'yes'}\n"
      "c['server'] = {'Host': 'example.org', 'port': '8080', 'empty': '',\n"
      "               'multi': 'first\\nsecond\\n\\nfourth', 'unicode': 'caf\\u00e9 \\U0001F600',\n"
      "               'semi': ';not a comment', 'inner': 'a = b'}\n"
      "c['other'] = {'key': 'value'}\n"
      "with open(sys.argv[1], 'w', encoding='utf-8') as f: c.write(f)\n";
  FilterResult wrote = RunFilter({"python3", "-c", script, path}, "");
  ASSERT_EQ(wrote.exit_code, 0);
  const std::string original = ReadTextFile(path);
  IniObject ini;
  TestRoot root;
  Ini_SetDictionary(ini, root);
  ASSERT_TRUE(Ini_ReadFile(ini, path.c_str()));
  EXPECT_EQ(TestDict_Describe(root),
            "{DEFAULT:{base:\"yes\"},server:{host:\"example.org\",port:\"8080\",empty:\"\","
            "multi:\"first\nsecond\n\nfourth\",unicode:\"caf\xC3\xA9 \xF0\x9F\x98\x80\","
            "semi:\";not a comment\",inner:\"a = b\"},other:{key:\"value\"}}");

  Dictionary_SetString(TestDict_Child(root, "server"), "port", "9090");
  ASSERT_TRUE(Ini_WriteFile(ini, path.c_str()));
  std::string expected = original;
  expected.replace(expected.find("port = 8080"), 11, "port = 9090");
  EXPECT_EQ(ReadTextFile(path), expected);
  FilterResult check = RunFilter(
      {"python3", "-c",
       "import configparser, sys\n"
       "c = configparser.ConfigParser(interpolation=None)\n"
       "c.read(sys.argv[1], encoding='utf-8')\n"
       "print(c['server']['port'], repr(c['server']['empty']), repr(c['server']['multi']))\n",
       path},
      "");
  EXPECT_EQ(check.output, "9090 '' 'first\\nsecond\\n\\nfourth'\n");
}

// ---- Round trips: the rewrite keeps what it read ---------------------------------------------

// Reads bytes into a fresh root: the tree, or "!" when the read failed.
std::string ReadTree(const std::string &bytes, uint32_t *encoding = nullptr) {
  IniObject ini;
  TestRoot root;
  Ini_SetDictionary(ini, root);
  if (!ReadBytes(ini, bytes)) return "!";
  if (encoding != nullptr) *encoding = Ini_GetEncoding(ini);
  return TestDict_Describe(root);
}

// Keys and section names that begin with "#" or "." keep that character and
// their place; a new one is written with "." before it.
TEST(IniRewrite, HashPrefixedKeysKeepTheirCharacterAndPlace) {
  struct Case {
    const char *document;
    void (*edit)(Dictionary *root);
    const char *written;
  } cases[] = {
      {"#a=1\r\nb=2\r\n", nullptr, "#a=1\r\nb=2\r\n"},
      {".a=1\r\nb=2\r\n", nullptr, ".a=1\r\nb=2\r\n"},
      {"b=2\r\n#a=1\r\n.c=3\r\n", nullptr, "b=2\r\n#a=1\r\n.c=3\r\n"},
      {"[#s]\r\n#k=v\r\nx=y\r\n[t]\r\n.k=w\r\n", nullptr,
       "[#s]\r\n#k=v\r\nx=y\r\n[t]\r\n.k=w\r\n"},
      {"#a=1\r\nb=2\r\n", [](Dictionary *r) { Dictionary_SetString(r, "#a", "3"); },
       "#a=3\r\nb=2\r\n"},
      {"#a=1\r\nb=2\r\n", [](Dictionary *r) { Dictionary_SetString(r, "#n", "4"); },
       "#a=1\r\nb=2\r\n.n=4\r\n"},
      {"#a=1\r\nb=2\r\n", [](Dictionary *r) { Dictionary_Remove(r, "#a"); }, "b=2\r\n"},
      // The key "a" is not the key "#a".
      {"#a=1\r\na=2\r\n", [](Dictionary *r) { Dictionary_SetString(r, "#a", "3"); },
       "#a=3\r\na=2\r\n"},
  };
  for (const Case &c : cases) {
    IniObject ini;
    TestRoot root;
    Ini_SetDictionary(ini, root);
    ASSERT_TRUE(ReadBytes(ini, c.document)) << c.document;
    if (c.edit != nullptr) c.edit(root);
    const std::string tree = TestDict_Describe(root);
    const std::string written = WriteBytes(ini);
    EXPECT_EQ(written, c.written) << c.document;
    EXPECT_EQ(ReadTree(written), tree) << c.document;
  }
}

// A written file never begins with bytes that the reader takes for a mark or
// for another encoding: the text reads back in the encoding it was written in.
TEST(IniWrite, TheStartNeverReadsAsAnotherEncoding) {
  struct Case {
    const char *document; // read first (encoding 0), or nullptr
    uint32_t encoding;
    const char *key;      // then added to the root
  } cases[] = {
      {nullptr, STREAM_ENCODING_NONE, "\xFF\xFEk"},
      {nullptr, STREAM_ENCODING_NONE, "\xFE\xFFk"},
      {nullptr, STREAM_ENCODING_NONE, "\xEF\xBB\xBFk"},
      {nullptr, STREAM_ENCODING_NONE, "#\xFF\xFEk"},
      {nullptr, STREAM_ENCODING_ZERO_SECOND, "\xE4\xB8\xAD"}, // U+4E2D
      {nullptr, STREAM_ENCODING_ZERO_SECOND, "\xEF\xBB\xBFk"},
      {nullptr, STREAM_ENCODING_ZERO_FIRST, "\xE4\xB8\xAD"},
      {nullptr, STREAM_ENCODING_ZERO_FIRST, "\xEF\xBB\xBFk"},
      {"#\xFF\xFEk=1\r\n", STREAM_ENCODING_NONE, nullptr},
      {"a=1\r\n\xFF\xFEk=2\r\n", STREAM_ENCODING_NONE, nullptr}, // "a" is removed
  };
  for (const Case &c : cases) {
    IniObject ini;
    TestRoot root;
    Ini_SetDictionary(ini, root);
    if (c.document != nullptr) {
      ASSERT_TRUE(ReadBytes(ini, c.document));
      Dictionary_Remove(root, "a");
    }
    Ini_SetEncoding(ini, c.encoding);
    if (c.key != nullptr) Dictionary_SetString(root, c.key, "v");
    const std::string tree = TestDict_Describe(root);
    const std::string written = WriteBytes(ini);
    uint32_t encoding = 0;
    EXPECT_EQ(ReadTree(written, &encoding), tree) << (c.key ? c.key : c.document);
    EXPECT_EQ(encoding, c.encoding) << (c.key ? c.key : c.document);
  }
}

// A NUL is a character of the line like any other: the value holds it whole,
// and a rewrite keeps the line.
TEST(IniRewrite, ANulIsKeptInTheValueAndTheLine) {
  const std::string document("a=x\0y\r\nb=2\r\n", 12);
  IniObject ini;
  TestRoot root;
  Ini_SetDictionary(ini, root);
  ASSERT_TRUE(ReadBytes(ini, document));
  EXPECT_EQ(TestDict_Describe(root), std::string("{a:\"x\0y\",b:\"2\"}", 15));
  EXPECT_EQ(WriteBytes(ini), document);
  Dictionary_SetString(root, "b", "3");
  EXPECT_EQ(WriteBytes(ini), std::string("a=x\0y\r\nb=3\r\n", 12));
  // A key cannot hold a NUL: the line is no pair, and it is kept as written.
  const std::string bad_key("b=2\r\nk\0x=1\r\n", 12);
  IniObject other;
  TestRoot tree;
  Ini_SetDictionary(other, tree);
  ASSERT_TRUE(ReadBytes(other, bad_key));
  EXPECT_EQ(TestDict_Describe(tree), "{b:\"2\"}");
  EXPECT_EQ(WriteBytes(other), bad_key);
}

// A line that the reader takes for a comment is a comment wherever the
// writer puts it: a pair added before it never swallows it as a value line.
TEST(IniRewrite, AnAddedPairNeverSwallowsTheLineAfterIt) {
  for (const char *first : {"  \\;c", "\t\\;c", " \\t;c", "  ;c", "\t;c=d"}) {
    const std::string document = std::string(first) + "\r\n[s]\r\nk=v\r\n";
    IniObject ini;
    TestRoot root;
    Ini_SetDictionary(ini, root);
    ASSERT_TRUE(ReadBytes(ini, document)) << first;
    Dictionary_SetString(root, "n", "1");
    const std::string written = WriteBytes(ini);
    EXPECT_EQ(ReadTree(written), "{n:\"1\",s:{k:\"v\"}}") << written;
    EXPECT_NE(written.find(first), std::string::npos) << written;
  }
}

// A section whose header comes again is one section: a rewrite keeps each
// header line with the pairs under it, and pairs new to the section follow
// its last block.
TEST(IniRewrite, RepeatedSectionHeadersKeepTheirLines) {
  const char kRepeated[] = "[a]\r\nx=1\r\n[b]\r\ny=2\r\n[a]\r\nz=3\r\n";
  struct Case {
    void (*edit)(Dictionary *root);
    const char *written;
  } cases[] = {
      {nullptr, kRepeated},
      {[](Dictionary *r) { Dictionary_SetString(TestDict_Child(r, "a"), "n", "4"); },
       "[a]\r\nx=1\r\n[b]\r\ny=2\r\n[a]\r\nz=3\r\nn=4\r\n"},
      {[](Dictionary *r) { Dictionary_SetString(TestDict_Child(r, "a"), "x", "5"); },
       "[a]\r\nx=5\r\n[b]\r\ny=2\r\n[a]\r\nz=3\r\n"},
      {[](Dictionary *r) { Dictionary_Remove(TestDict_Child(r, "a"), "z"); },
       "[a]\r\nx=1\r\n[b]\r\ny=2\r\n[a]\r\n"},
      {[](Dictionary *r) { Dictionary_Remove(r, "a"); }, "[b]\r\ny=2\r\n"},
  };
  for (const Case &c : cases) {
    IniObject ini;
    TestRoot root;
    Ini_SetDictionary(ini, root);
    ASSERT_TRUE(ReadBytes(ini, kRepeated));
    if (c.edit != nullptr) c.edit(root);
    const std::string tree = TestDict_Describe(root);
    const std::string written = WriteBytes(ini);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(ReadTree(written), tree) << written;
  }
}

// A header names the section of exactly that name: "#a" is not "a", and
// the empty name is a name. Each reads back and rewrites byte for byte.
TEST(IniRead, SectionHeadersNameTheirExactSection) {
  struct Case {
    const char *document;
    const char *tree;
  } cases[] = {
      {"[a]\r\nx=1\r\n[#a]\r\nz=3\r\n", R"({a:{x:"1"},#a:{z:"3"}})"},
      {"[]\r\nz=3\r\n[]\r\ny=4\r\n", R"({:{z:"3",y:"4"}})"},
  };
  for (const Case &c : cases) {
    IniObject ini;
    TestRoot root;
    Ini_SetDictionary(ini, root);
    ASSERT_TRUE(ReadBytes(ini, c.document)) << c.document;
    EXPECT_EQ(TestDict_Describe(root), c.tree) << c.document;
    EXPECT_EQ(WriteBytes(ini), c.document);
  }
}

// A header finds the first section of its name past items of that name
// that are not it (a pair of the root, the name with the other hash
// character), by the level's case rule, on a small root and on one large
// enough to be looked up by key. Each rewrites byte for byte.
TEST(IniRead, RepeatedHeadersFindTheirSectionAtAnyRootSize) {
  struct Case {
    const char *document;
    const char *tree; // after the padding pairs
    bool case_sensitive;
  } cases[] = {
      {"a=1\r\n[a]\r\nx=1\r\n[b]\r\ny=2\r\n[a]\r\nz=3\r\n",
       R"(a:"1",a:{x:"1",z:"3"},b:{y:"2"})", true},
      {"[a]\r\nx=1\r\n[#a]\r\ny=2\r\n[a]\r\nz=3\r\n[#a]\r\nw=4\r\n",
       R"(a:{x:"1",z:"3"},#a:{y:"2",w:"4"})", true},
      {"[#a]\r\ny=2\r\n[a]\r\nx=1\r\n[#a]\r\nw=4\r\n[a]\r\nz=3\r\n",
       R"(#a:{y:"2",w:"4"},a:{x:"1",z:"3"})", true},
      {"[.a]\r\nx=1\r\n[#a]\r\ny=2\r\n", R"(#a:{x:"1",y:"2"})", true},
      {"[Sec]\r\nx=1\r\n[SEC]\r\ny=2\r\n[sec]\r\nz=3\r\n",
       R"(Sec:{x:"1"},SEC:{y:"2"},sec:{z:"3"})", true},
      {"[Sec]\r\nx=1\r\n[SEC]\r\ny=2\r\n[sec]\r\nz=3\r\n", R"(Sec:{x:"1",y:"2",z:"3"})",
       false},
      {"sec=1\r\n[SEC]\r\ny=2\r\n[b]\r\n[Sec]\r\nz=3\r\n", R"(sec:"1",SEC:{y:"2",z:"3"},b:{})",
       false},
  };
  for (int padding : {0, 40}) {
    std::string pad_document, pad_tree;
    for (int i = 0; i < padding; i++) {
      pad_document += "p" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
      pad_tree += "p" + std::to_string(i) + ":\"" + std::to_string(i) + "\",";
    }
    for (const Case &c : cases) {
      const std::string document = pad_document + c.document;
      IniObject ini;
      TestRoot root;
      Dictionary_SetCaseSensitive(root, c.case_sensitive);
      Ini_SetDictionary(ini, root);
      ASSERT_TRUE(ReadBytes(ini, document)) << document;
      EXPECT_EQ(TestDict_Describe(root), "{" + pad_tree + c.tree + "}") << document;
      EXPECT_EQ(WriteBytes(ini), document);
    }
  }
}

// In sections large enough to be looked up by key, with a key that repeats
// and a header that repeats, a rewrite still changes only what changed: each
// line keeps its place, a removed pair loses its line, a new pair follows
// the last block of its section.
TEST(IniRewrite, LargeSectionsChangeOnlyWhatChanged) {
  auto document = [](bool edited) {
    std::string out;
    for (int s = 0; s < 3; s++) {
      out += "[s" + std::to_string(s) + "]\r\n";
      for (int k = 0; k < 30; k++) {
        if (edited && s == 0 && k == 7) continue;
        std::string value = edited && s == 0 && k == 5 ? "new" : std::to_string(s * 100 + k);
        out += "k" + std::to_string(k) + " = " + value + "\r\n";
      }
      out += edited && s == 2 ? "dup=one\r\ndup=2\r\n" : "dup=1\r\ndup=2\r\n";
    }
    out += "[s1]\r\nextra=1\r\n";
    if (edited) out += "added=yes\r\n";
    out += "; end\r\n";
    return out;
  };
  IniObject ini;
  TestRoot root;
  Ini_SetDictionary(ini, root);
  ASSERT_TRUE(ReadBytes(ini, document(false)));
  EXPECT_EQ(WriteBytes(ini), document(false));
  Dictionary_SetString(TestDict_Child(root, "s0"), "k5", "new");
  Dictionary_Remove(TestDict_Child(root, "s0"), "k7");
  Dictionary_SetString(TestDict_Child(root, "s2"), "dup", "one");
  Dictionary_SetString(TestDict_Child(root, "s1"), "added", "yes");
  const std::string tree = TestDict_Describe(root);
  const std::string written = WriteBytes(ini);
  EXPECT_EQ(written, document(true));
  EXPECT_EQ(ReadTree(written), tree);
}

// The writer refuses a key or value that would read back as another (or as
// no pair at all), before it writes anything: a file keeps its old text.
// Tabs travel as escapes, so only spaces are lost at the ends.
TEST(IniWrite, RefusesWhatTheReaderCannotGiveBack) {
  struct Case {
    const char *key;
    const char *value;
    const char *section; // the key goes into this section, or the root
    bool carried;
  } cases[] = {
      {" k", "v", nullptr, false},
      {"k ", "v", nullptr, false},
      {"a=b", "v", nullptr, false},
      {"[k]", "v", nullptr, false},
      {";k", "v", nullptr, false},
      {"\t;k", "v", "s", false},
      {"", "v", "s", false},
      {"k", " v", nullptr, false},
      {"k", "v ", "s", false},
      {"k", "v", "a]b", false},
      {"\tk\t", "\tv\t", nullptr, true},
      {"k;[x]", ";v = w", "s", true},
      {"k", "", "[s", true},
      {"#;k", "v", nullptr, true}, // written as ".;k"
  };
  TempHome home;
  const std::string path = home.Join("refused.ini");
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    IniObject ini;
    TestRoot root;
    Ini_SetDictionary(ini, root);
    ASSERT_TRUE(ReadBytes(ini, "old=1\r\n"));
    Dictionary *level = root;
    if (c.section != nullptr) Dictionary_SetDictionary(root, c.section, nullptr, &level);
    Dictionary_AddString(level, c.key, c.value, nullptr);
    const std::string tree = TestDict_Describe(root);
    ASSERT_TRUE(WriteTextFile(path, "before\r\n"));
    EXPECT_EQ(Ini_WriteFile(ini, path.c_str()), c.carried);
    if (!c.carried) {
      EXPECT_EQ(ReadTextFile(path), "before\r\n");
      MemStream *memory = MemStream_Create();
      MemStream_SetAutoGrow(memory, true);
      EXPECT_FALSE(Ini_WriteStream(ini, MemStream_GetStream(memory)));
      EXPECT_EQ(MemStream_GetLength(memory), 0);
      MemStream_Release(&memory);
      continue;
    }
    EXPECT_EQ(ReadTree(ReadTextFile(path)), tree);
  }
}

// ---- Generated documents -----------------------------------------------------------------------

struct Rng {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
};

// UTF-8 text from the characters of an INI line, escapes included; no blank
// at either end (the reader trims them), and none of the characters listed
// in banned.
std::string RandomText(Rng &rng, int max_length, const char *banned) {
  static const char *const kPieces[] = {"a", "Z", "0", "=", ":", ";", "\\", "\\n", "[", "]", "#",
                                        ".", " ", "\t", "\n", "\r", "\"", "\xC3\xA9",
                                        "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBB\xBF"};
  std::string out;
  int length = 1 + static_cast<int>(rng.Below(static_cast<uint32_t>(max_length)));
  while (static_cast<int>(out.size()) < length) {
    const char *piece = kPieces[rng.Below(sizeof(kPieces) / sizeof(kPieces[0]))];
    if (std::strpbrk(piece, banned) != nullptr) continue;
    if ((out.empty() || static_cast<int>(out.size()) + 1 >= length) && piece[0] == ' ') continue;
    out += piece;
  }
  return out;
}

// Keys: no "=", no line break; not starting with "[" or ";". Section names:
// no "]". Values: anything but a blank at either end.
std::string RandomKey(Rng &rng) {
  std::string key;
  do {
    key = RandomText(rng, 8, "=\r\n");
  } while (key[0] == '[' || key[0] == ';' || key[0] == '\t' || key.size() > 100);
  return key;
}

void FillRandomIni(Rng &rng, Dictionary *root) {
  for (uint32_t n = rng.Below(4); n > 0; n--) {
    std::string value = RandomText(rng, 12, "");
    if (rng.Below(6) == 0) value.clear();
    Dictionary_AddString(root, RandomKey(rng).c_str(), value.c_str(), nullptr);
  }
  for (uint32_t s = rng.Below(4); s > 0; s--) {
    // Unique names: repeated headers name one section.
    std::string name = RandomText(rng, 6, "]\r\n") + std::to_string(s);
    if (rng.Below(4) == 0) name = "#" + name;
    Dictionary *section = nullptr;
    Dictionary_SetDictionary(root, name.c_str(), nullptr, &section);
    for (uint32_t n = rng.Below(4); n > 0; n--)
      Dictionary_AddString(section, RandomKey(rng).c_str(), RandomText(rng, 12, "").c_str(),
                           nullptr);
  }
}

// Random edits of a document read back: values set, pairs removed and added,
// sections removed and added.
void EditRandom(Rng &rng, Dictionary *root) {
  std::vector<Dictionary *> levels = {root};
  DictionaryItem *item = nullptr;
  for (Dictionary_GetFirstItem(root, &item); item != nullptr; Dictionary_ItemGetNext(root, item, &item)) {
    Dictionary *child = nullptr;
    if (Dictionary_ItemGetChild(root, item, &child)) levels.push_back(child);
  }
  for (uint32_t n = 1 + rng.Below(3); n > 0; n--) {
    Dictionary *level = levels[rng.Below(static_cast<uint32_t>(levels.size()))];
    int32_t count = Dictionary_GetCount(level);
    DictionaryItem *target = nullptr;
    if (count > 0) Dictionary_GetItemAtIndex(level, static_cast<int32_t>(rng.Below(count)), nullptr, &target);
    bool pair = target != nullptr && !Dictionary_ItemIsContainer(level, target);
    switch (rng.Below(4)) {
      case 0:
        if (pair) Dictionary_ItemSetValue(level, target, "new\tvalue", 9);
        break;
      case 1:
        if (pair) Dictionary_RemoveItem(level, &target);
        break;
      case 2: {
        // Pairs of the root come before its sections, as in the file.
        DictionaryItem *after = nullptr;
        DictionaryItem *it = nullptr;
        for (Dictionary_GetFirstItem(level, &it); it != nullptr && !Dictionary_ItemIsContainer(level, it);
             Dictionary_ItemGetNext(level, it, &it))
          after = it;
        DictionaryItem *added = nullptr;
        Dictionary_InsertItem(level, after, RandomKey(rng).c_str(), &added);
        std::string value = RandomText(rng, 6, "");
        Dictionary_ItemSetKind(level, added, DICTIONARY_KIND_STRING);
        Dictionary_ItemSetValue(level, added, value.data(), static_cast<int32_t>(value.size()));
        break;
      }
      default:
        if (level == root && rng.Below(2) == 0) {
          Dictionary *section = nullptr;
          Dictionary_SetDictionary(root, ("added" + std::to_string(n)).c_str(), nullptr, &section);
          Dictionary_AddString(section, "k", "v", nullptr);
        }
        break;
    }
  }
}

// write -> read gives the same tree in every encoding; a rewrite of what was
// read gives the same bytes; an edited document reads back as edited.
TEST(IniRoundTrip, GeneratedDocumentsReadBackTheSame) {
  const uint32_t kEncodings[] = {STREAM_ENCODING_NONE,     STREAM_ENCODING_UTF8,
                                 STREAM_ENCODING_UTF16LE,  STREAM_ENCODING_UTF16BE,
                                 STREAM_ENCODING_ZERO_SECOND, STREAM_ENCODING_ZERO_FIRST};
  Rng rng{0x494E49};
  for (int n = 0; n < 400; n++) {
    uint32_t encoding = kEncodings[rng.Below(6)];
    TestRoot root;
    FillRandomIni(rng, root);
    const std::string tree = TestDict_Describe(root);
    IniObject ini;
    Ini_SetDictionary(ini, root);
    Ini_SetEncoding(ini, encoding);
    const std::string written = WriteBytes(ini);

    IniObject again;
    TestRoot back;
    Ini_SetDictionary(again, back);
    ASSERT_TRUE(ReadBytes(again, written)) << n << " " << written;
    ASSERT_EQ(TestDict_Describe(back), tree) << n << " " << written;
    // An empty file has no encoding to find.
    if (!written.empty()) {
      EXPECT_EQ(Ini_GetEncoding(again), encoding) << n;
    }
    EXPECT_EQ(WriteBytes(again), written) << n;

    EditRandom(rng, back);
    const std::string edited = TestDict_Describe(back);
    const std::string rewritten = WriteBytes(again);
    uint32_t found = 0;
    EXPECT_EQ(ReadTree(rewritten, &found), edited) << n << " " << written << "\n----\n" << rewritten;
    if (!rewritten.empty()) {
      EXPECT_EQ(found, Ini_GetEncoding(again)) << n;
    }
  }
}

TEST(IniFile, MissingFileAndLastReleaseEmptiesTheDictionary) {
  TempHome home;
  LogCapture log(home.Join("log.txt"));
  TestRoot root("{a:\"1\"}");
  Ini *ini = Ini_Create();
  Ini_SetDictionary(ini, root);
  EXPECT_FALSE(Ini_ReadFile(ini, home.Join("missing.ini").c_str()));
  EXPECT_EQ(log.Count("Unable to open file ("), 1);
  Ini_Release(&ini);
  EXPECT_EQ(ini, nullptr);
  EXPECT_EQ(TestDict_Describe(root), "{}");
}

} // namespace
