// The INI reader and writer: files written by Python's configparser (run as
// a real process) read to the values it wrote, a rewrite changes only the
// value that was set (in every encoding), and the line rules hold.
#include "core/ini.h"

#include <gtest/gtest.h>

#include <string>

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
