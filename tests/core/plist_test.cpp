// The property-list reader and writer against Python's plistlib, run as a
// real process: plistlib's files read here to the same values, our files
// read there to the same values (reals exactly), and both round-trip.
#include "core/plist.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/dictionary_text.h"
#include "tests/support/file_tree.h"
#include "tests/support/filter_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

struct PlistObject {
  Plist *plist = Plist_Create();
  ~PlistObject() { Plist_Release(&plist); }
  operator Plist *() const { return plist; }
};

// One canonical line per value, the same on both sides: strings as
// hex-escaped bytes, reals with 17 digits.
const char kCanon[] = R"PY(
def text(s):
    return '"' + ''.join(chr(b) if 0x20 <= b < 0x7f and b not in (0x22, 0x5c) else '\\x%02X' % b
                         for b in s.encode('utf-8')) + '"'

def canon(v):
    if v is True: return 'true'
    if v is False: return 'false'
    if isinstance(v, int): return 'i:%d' % v
    if isinstance(v, float): return 'r:%.17g' % v
    if isinstance(v, str): return text(v)
    if isinstance(v, list): return '[' + ','.join(canon(x) for x in v) + ']'
    if isinstance(v, dict): return '{' + ','.join(text(k) + ':' + canon(x) for k, x in v.items()) + '}'
    return '!' + type(v).__name__
)PY";

std::string Text(const char *s, int32_t length) {
  std::string out = "\"";
  for (int32_t i = 0; i < length; i++) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", b);
      out += hex;
    }
  }
  return out + "\"";
}

std::string Canon(Dictionary *level, bool list) {
  std::string out = list ? "[" : "{";
  DictionaryItem *item = nullptr;
  bool first = true;
  for (Dictionary_GetFirstItem(level, &item); item != nullptr; Dictionary_ItemGetNext(level, item, &item)) {
    if (!first) out += ",";
    first = false;
    const char *key = nullptr;
    if (!list && Dictionary_ItemGetKey(level, item, &key))
      out += Text(key, static_cast<int32_t>(std::strlen(key))) + ":";
    Dictionary *child = nullptr;
    const char *t = nullptr;
    int32_t length = 0;
    switch (Dictionary_ItemGetKind(level, item)) {
    case DICTIONARY_KIND_BOOLEAN: {
      bool v = false;
      Dictionary_ItemGetBoolean(level, item, &v);
      out += v ? "true" : "false";
      break;
    }
    case DICTIONARY_KIND_INT64: {
      int64_t v = 0;
      Dictionary_ItemGetInt64(level, item, &v);
      out += "i:" + std::to_string(v);
      break;
    }
    case DICTIONARY_KIND_FLOAT64: {
      double v = 0;
      Dictionary_ItemGetFloat64(level, item, &v);
      char number[64];
      std::snprintf(number, sizeof(number), "r:%.17g", v);
      out += number;
      break;
    }
    case DICTIONARY_KIND_STRING:
      Dictionary_ItemGetText(level, item, &t, &length);
      out += Text(t != nullptr ? t : "", length);
      break;
    case DICTIONARY_KIND_LIST:
    case DICTIONARY_KIND_DICTIONARY:
      Dictionary_ItemGetChild(level, item, &child);
      out += Canon(child, Dictionary_ItemGetKind(level, item) == DICTIONARY_KIND_LIST);
      break;
    default: out += "!other"; break;
    }
  }
  return out + (list ? "]" : "}");
}

std::string RunPython(const std::string &script) {
  FilterResult result = RunFilter({"python3", "-c", std::string(kCanon) + script}, "");
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0) << result.output;
  std::string out = result.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

const char kSample[] = R"PY(
sample = {
    'name': 'a & b <c> "d" \'e\'',
    'padded': '  both ends  ',
    'lines': 'one\ntwo\tthree',
    'unicode': 'caf\u00e9 \u20ac \U0001F600',
    'empty': '',
    'blank': '   ',
    'count': 42, 'negative': -7, 'big': 9007199254740993, 'min': -2**63,
    'tenth': 0.1, 'huge': 1.7976931348623157e308, 'tiny': 5e-324, 'third': 1/3, 'neg': -2.5,
    'yes': True, 'no': False,
    'list': ['x', 1, 2.5, [], {}, ['nested', {'k': 'v'}]],
    'sub': {'inner': {'deep': 'value'}},
}
)PY";

TEST(Plist, ReadsWhatPlistlibWrites) {
  TempHome home;
  std::string path = home.Join("in.plist");
  std::string expected = RunPython(std::string(kSample) +
                                   "import plistlib\n"
                                   "open('" + path + "', 'wb').write(plistlib.dumps(sample, sort_keys=False))\n"
                                   "print(canon(sample))\n");
  TestRoot root;
  PlistObject p;
  Plist_SetDictionary(p, root);
  ASSERT_TRUE(Plist_ReadFile(p, path.c_str()));
  EXPECT_EQ(Canon(Dictionary_Unwrap(root), false), expected);
}

TEST(Plist, PlistlibReadsWhatWeWriteAndWeReadItBack) {
  TempHome home;
  std::string source = home.Join("source.plist");
  std::string ours = home.Join("ours.plist");
  RunPython(std::string(kSample) + "import plistlib\n"
                                   "open('" + source + "', 'wb').write(plistlib.dumps(sample, sort_keys=False))\n");
  TestRoot root;
  PlistObject p;
  Plist_SetDictionary(p, root);
  ASSERT_TRUE(Plist_ReadFile(p, source.c_str()));
  std::string read = Canon(Dictionary_Unwrap(root), false);
  ASSERT_TRUE(Plist_WriteFile(p, ours.c_str()));
  // Well-formed XML, and the same values for plistlib (reals to the last bit).
  EXPECT_EQ(RunFilter({"xmllint", "--noout", ours}, "").exit_code, 0);
  EXPECT_EQ(RunPython("import plistlib\nprint(canon(plistlib.load(open('" + ours + "', 'rb'))))\n"),
            read);
  TestRoot back;
  Plist_SetDictionary(p, back);
  ASSERT_TRUE(Plist_ReadFile(p, ours.c_str()));
  EXPECT_EQ(Canon(Dictionary_Unwrap(back), false), read);
}

TEST(Plist, RealsKeepEveryDigit) {
  TempHome home;
  std::string path = home.Join("reals.plist");
  TestRoot root("{{}}");
  const double values[] = {3.14159265, 0.1, 1.0 / 3.0, 1e-300, -123456.789012345678, 2.0};
  PlistObject p;
  Plist_SetDictionary(p, root);
  for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++)
    ASSERT_TRUE(Plist_SetReal(p, ("r" + std::to_string(i)).c_str(), values[i]));
  ASSERT_TRUE(Plist_WriteFile(p, path.c_str()));
  EXPECT_NE(ReadTextFile(path).find("<real>3.1415926500000002</real>"), std::string::npos)
      << ReadTextFile(path);
  TestRoot back;
  Plist_SetDictionary(p, back);
  ASSERT_TRUE(Plist_ReadFile(p, path.c_str()));
  Dictionary *level = Dictionary_Unwrap(back);
  for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++) {
    double v = 0;
    ASSERT_TRUE(Dictionary_GetFloat64(level, ("r" + std::to_string(i)).c_str(), &v));
    EXPECT_EQ(v, values[i]);
  }
}

TEST(Plist, WritesTheStandardDocumentShape) {
  TempHome home;
  std::string path = home.Join("shape.plist");
  TestRoot root("{{list:[\"a\",\"b\"],flag:true}}");
  PlistObject p;
  Plist_SetDictionary(p, root);
  ASSERT_TRUE(Plist_WriteFile(p, path.c_str()));
  EXPECT_EQ(ReadTextFile(path),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "    <dict>\n"
            "        <key>list</key>\n"
            "        <array>\n"
            "            <string>a</string>\n"
            "            <string>b</string>\n"
            "        </array>\n"
            "        <key>flag</key>\n"
            "        <true>\n"
            "        </true>\n"
            "    </dict>\n"
            "</plist>\n");
  TestRoot back;
  Plist_SetDictionary(p, back);
  ASSERT_TRUE(Plist_ReadFile(p, path.c_str()));
  EXPECT_EQ(TestDict_Describe(back), R"({{list:["a","b"],flag:true}})");
}

TEST(Plist, ReadingEdgeCases) {
  struct Case {
    const char *body;       // inside <plist>
    const char *expected;   // description, or the log text of a failure
    bool ok;
  } cases[] = {
      {"<dict><key>n</key><integer>0x10</integer><key>o</key><integer>010</integer></dict>",
       "{{n:16,o:8}}", true},
      {"<dict><key>k</key><!-- note --><string>v</string></dict>", R"({{k:"v"}})", true},
      {"<dict><key>s</key><string/><key>e</key><array/></dict>", R"({{s:"",e:[]}})", true},
      {"<array><string>x</string></array>", R"({["x"]})", true},
      {"<dict><key>d</key><date>2020-01-01T00:00:00Z</date></dict>",
       "Unsupported data type encountered [date]", false},
      {"<dict><key>d</key><data>AAEC</data></dict>", "Unsupported data type encountered [data]", false},
      {"<dict><key>lonely</key></dict>", "Error while trying to parse plist", false},
      {"<dict><key>i</key><integer/></dict>", "Error while trying to parse plist", false},
  };
  TempHome home;
  std::string path = home.Join("case.plist");
  for (const Case &c : cases) {
    ASSERT_TRUE(WriteTextFile(path, std::string("<?xml version=\"1.0\"?><plist version=\"1.0\">") +
                                        c.body + "</plist>"));
    LogCapture log(home.Join("log.txt"));
    TestRoot root;
    PlistObject p;
    Plist_SetDictionary(p, root);
    EXPECT_EQ(Plist_ReadFile(p, path.c_str()), c.ok) << c.body;
    if (c.ok) EXPECT_EQ(TestDict_Describe(root), c.expected) << c.body;
    else EXPECT_GE(log.Count(c.expected), 1) << c.body;
  }
}

// A key read with a "#" or "." prefix is stored without it, flagged as
// hidden; the written file must carry the flag, so that it reads back hidden.
TEST(Plist, HiddenKeysReadBackHidden) {
  struct Case {
    const char *body;     // inside <plist>
    const char *expected; // the tree read, and read again from the written file
  } cases[] = {
      {"<dict><key>#a</key><true/></dict>", "{{#a:true}}"},
      {"<dict><key>.a</key><string>x</string><key>a#</key><integer>1</integer></dict>",
       R"({{#a:"x",a#:1}})"},
      {"<dict><key>##a</key><false/><key>#.b</key><false/><key>#</key><string/></dict>",
       R"({{##a:false,#.b:false,#:""}})"},
      {"<array><dict><key>d</key><dict><key>.e</key><array/></dict></dict></array>",
       "{[{d:{#e:[]}}]}"},
  };
  TempHome home;
  std::string in = home.Join("in.plist");
  std::string out = home.Join("out.plist");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(WriteTextFile(in, std::string("<?xml version=\"1.0\"?><plist version=\"1.0\">") +
                                      c.body + "</plist>"));
    TestRoot root;
    PlistObject p;
    Plist_SetDictionary(p, root);
    ASSERT_TRUE(Plist_ReadFile(p, in.c_str()));
    EXPECT_EQ(TestDict_Describe(root), c.expected);
    ASSERT_TRUE(Plist_WriteFile(p, out.c_str()));
    TestRoot back;
    Plist_SetDictionary(p, back);
    ASSERT_TRUE(Plist_ReadFile(p, out.c_str()));
    EXPECT_EQ(TestDict_Describe(back), c.expected) << ReadTextFile(out);
  }
}

TEST(Plist, FailuresWriteNothingAndNeedARoot) {
  TempHome home;
  std::string not_plist = home.Join("not.plist");
  ASSERT_TRUE(WriteTextFile(not_plist, "<root><dict/></root>"));
  LogCapture log(home.Join("log.txt"));
  TestRoot root;
  PlistObject p;
  EXPECT_FALSE(Plist_ReadFile(p, not_plist.c_str()));  // nothing attached
  Plist_SetDictionary(p, root);
  EXPECT_FALSE(Plist_ReadFile(p, not_plist.c_str()));
  EXPECT_EQ(log.Count("Failed to find plist doctype [" + not_plist + "]"), 1);

  TestRoot with_null("{{a:\"1\",gone:null}}");
  Plist_SetDictionary(p, with_null);
  std::string out = home.Join("null.plist");
  EXPECT_FALSE(Plist_WriteFile(p, out.c_str()));
  EXPECT_FALSE(PathExists(out));
  EXPECT_EQ(log.Count("Unsupported data type encountered [1]"), 1);
}

TEST(Plist, SettersReplaceOrAdd) {
  TestRoot root("{{s:\"old\",n:1,sub:{x:\"1\"}}}");
  PlistObject p;
  EXPECT_FALSE(Plist_SetString(p, "s", "x"));
  Plist_SetDictionary(p, root);
  EXPECT_TRUE(Plist_SetString(p, "s", "new"));
  EXPECT_TRUE(Plist_SetInteger(p, "n", 5));
  EXPECT_TRUE(Plist_SetBool(p, "sub.x", true));
  EXPECT_TRUE(Plist_SetReal(p, "r", 0.5));
  EXPECT_EQ(TestDict_Describe(root), R"({{s:"new",n:5,sub:{x:true},r:0.5}})");
}

} // namespace
