// The XML reader and writer: the mapping onto a Dictionary, references and
// escapes, comments, bounds on hostile input, and xmllint (libxml2), run as
// a real process, as the judge of well-formedness and as a second writer
// whose output our reader must read back to the same tree.
#include "core/xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/memstream.h"
#include "core/stream.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/filter_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace {

struct XmlObject {
  XML *xml = Xml_Create();
  ~XmlObject() { Xml_Release(&xml); }
  operator XML *() const { return xml; }
};

// Reads text into a fresh root and describes it; "!fail" when the read fails.
std::string ReadDescribe(const std::string &text, bool keep_blanks = false) {
  XmlObject x;
  TestRoot root;
  Xml_SetDictionary(x, root);
  Xml_SetKeepBlanks(x, keep_blanks);
  if (!Xml_ReadBuffer(x, text.data(), static_cast<int32_t>(text.size()))) return "!fail";
  return TestDict_Describe(root);
}

std::string Write(Dictionary *dict, bool compact, bool *ok = nullptr) {
  XmlObject x;
  Xml_SetDictionary(x, dict);
  Xml_SetWriteOption(x, compact);
  int32_t length = 0;
  bool measured = Xml_GetWriteLength(x, &length);
  std::string out(static_cast<size_t>(length), '\0');
  int32_t written = 0;
  bool written_ok = Xml_WriteBuffer(x, out.data(), length, &written);
  if (ok != nullptr) *ok = measured && written_ok;
  out.resize(static_cast<size_t>(written));
  return out;
}

bool XmllintAccepts(const std::string &document) {
  FilterResult result = RunFilter({"xmllint", "--noout", "-"}, document);
  EXPECT_TRUE(result.started) << "xmllint is not installed";
  return result.started && result.exit_code == 0;
}

TEST(XmlRead, MapsDocumentsOntoTheDictionary) {
  struct Case {
    const char *input;
    const char *expected;
  } cases[] = {
      {"<a>hi</a>", R"({a:"hi"})"},
      {"<a x=\"1\">hi</a>", R"({a:{-x:"1",#text:"hi"}})"},
      {"<a/>", "{a:{}}"},
      {"<a></a>", "{a:{}}"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><r/>",
       R"({?xml:{-version:"1.0",-encoding:"UTF-8",-?:null},r:{}})"},
      {"<r><i>1</i><i>2</i></r>", R"({r:{i:"1",i:"2"}})"},
      {"<r flag/>", "{r:{-flag:null}}"},
      {"<r a='x y' b = \"z\"/>", R"({r:{-a:"x y",-b:"z"}})"},
      {"<r>\n  <a>  x y  </a>\n</r>", R"({r:{a:"x y"}})"},
      {"<r>a<b/>c</r>", R"({r:{#text:"a",b:{},#text:"c"}})"},
      {"<r><!-- c --><a>1</a></r>", R"({r:{!--:"c ",a:"1"}})"},
      {"<r><!--c-->tail</r>", R"({r:{!--:"c",#text:"tail"}})"},
      {"<!-- top --><r/>", R"({!--:"top ",r:{}})"},
      {"<a>&lt;b&gt; &amp; &quot;q&quot; &apos;s&apos; &#65;&#x42;&#x20AC;</a>",
       "{a:\"<b> & \"q\" 's' AB\xE2\x82\xAC\"}"},
      {"<a>&nbsp;&bogus &#0; &#xD800;</a>", R"({a:"&nbsp;&bogus &#0; &#xD800;"})"},
      {"<a v=\"1 &lt; 2 &#38; 3\"/>", R"({a:{-v:"1 < 2 & 3"}})"},
      {"<a><![CDATA[<x> & y]]></a>", R"({a:"<x> & y"})"},
      {"<a>&#32;x&#9;</a>", "{a:\" x\t\"}"},
      {"<!DOCTYPE plist PUBLIC \"-//A//B\" \"http://x/y.dtd\"><plist/>",
       R"({!DOCTYPE:{-plist:null,-PUBLIC:null,-"-//A//B":null,-"http://x/y.dtd":null},plist:{}})"},
      {"<!DOCTYPE r [ <!ENTITY e \"boom\"> ]><r>&e;</r>", R"({!DOCTYPE:{-r:null},r:"&e;"})"},
      {"junk before <r>1</r> junk after", R"({r:"1"})"},
      {"<r><a><b>x</a></r>", R"({r:{a:{b:"x"}}})"},
      // Elements still open at the end close as an end tag would close them.
      {"<a><b>1</b", R"({a:{b:"1"}})"},
      {"<b>1</", R"({b:"1"})"},
      // No XML name begins with "-", and such keys name attributes: "<-" is text.
      {"<a><-b>2</-b></a>", R"({a:"<-b>2"})"},
      {"<a><-b/><c/></a>", R"({a:{#text:"<-b/>",c:{}}})"},
      {"   \n\t ", "{}"},
      {"\xEF\xBB\xBF", "{}"},
  };
  for (const Case &c : cases) EXPECT_EQ(ReadDescribe(c.input), c.expected) << c.input;
}

TEST(XmlRead, KeepBlanksKeepsEveryText) {
  EXPECT_EQ(ReadDescribe("<r>\n <a>  x  </a></r>", true), "{r:{#text:\"\n \",a:\"  x  \"}}");
}

TEST(XmlRead, EmptyInputFailsWithZeroLength) {
  XmlObject x;
  TestRoot root("{stale:1}");
  Xml_SetDictionary(x, root);
  MemStream *memory = MemStream_Create();
  Stream *stream = MemStream_GetStream(memory);
  EXPECT_FALSE(Xml_ReadStream(x, stream));
  EXPECT_EQ(Xml_GetError(x), XML_ERROR_ZERO_LENGTH);
  EXPECT_STREQ(Xml_GetErrorName(Xml_GetError(x)), "ZeroLength");
  EXPECT_EQ(Stream_GetLastError(stream), XML_ERROR_ZERO_LENGTH);
  EXPECT_EQ(TestDict_Describe(root), "{}");
  MemStream_Release(&memory);
  EXPECT_STREQ(Xml_GetErrorName(0), "Unknown");
  EXPECT_STREQ(Xml_GetErrorName(77), "Unknown");
}

TEST(XmlRead, HostileInputIsBoundedAndFailsCleanly) {
  std::string deep;
  for (int i = 0; i < 100000; i++) deep += "<a>";
  std::string long_name = "<" + std::string(200, 'n') + "/>";
  std::string long_attribute = "<r " + std::string(200, 'n') + "=\"1\"/>";
  for (const std::string &input : {deep, long_name, long_attribute}) {
    XmlObject x;
    TestRoot root;
    Xml_SetDictionary(x, root);
    EXPECT_FALSE(Xml_ReadBuffer(x, input.data(), static_cast<int32_t>(input.size())));
    EXPECT_EQ(Xml_GetError(x), XML_ERROR_LIMIT);
    EXPECT_STREQ(Xml_GetErrorName(XML_ERROR_LIMIT), "Limit");
  }
  // 31 levels are the most that nest.
  std::string ok;
  for (int i = 0; i < XML_MAX_LEVELS - 1; i++) ok += "<a>";
  EXPECT_NE(ReadDescribe(ok), "!fail");
  EXPECT_EQ(ReadDescribe(ok + "<a>"), "!fail");
}

TEST(XmlRead, MutatedDocumentsNeverCrash) {
  const std::string seed =
      "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x \"y\">]><r a=\"1\" b='2' c>"
      "<i>t &amp; &#65; &#x42;</i><!-- c --><![CDATA[z]]><j/>tail</r>";
  std::mt19937 random(1621);
  const char alphabet[] = "<>/=\"'!?-[]&#;x \n";
  for (int round = 0; round < 3000; round++) {
    std::string input = seed;
    int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; e++) {
      size_t at = random() % (input.size() + 1);
      switch (random() % 3) {
      case 0: input.insert(at, 1, alphabet[random() % (sizeof(alphabet) - 1)]); break;
      case 1: if (at < input.size()) input.erase(at, 1); break;
      default: input = input.substr(0, at); break;
      }
    }
    XmlObject x;
    TestRoot root;
    Xml_SetDictionary(x, root);
    if (!Xml_ReadBuffer(x, input.data(), static_cast<int32_t>(input.size()))) continue;
    // What was read writes, unless the writer refuses a tree XML cannot
    // carry (a declaration value without a name); what was written reads
    // again and writes the same text. Malformed markup need not keep its
    // tree: an element cut off by the end of input keeps its text as a
    // "#text" child, which reads back as a plain value.
    bool ok = false;
    std::string written = Write(root, true, &ok);
    if (!ok || written.empty()) continue;
    XmlObject again;
    TestRoot reread;
    Xml_SetDictionary(again, reread);
    ASSERT_TRUE(Xml_ReadBuffer(again, written.data(), static_cast<int32_t>(written.size())))
        << input << "\n" << written;
    EXPECT_EQ(Write(reread, true), written) << input;
  }
}

TEST(XmlWrite, CompactAndIndentedLayout) {
  TestRoot doc;
  Xml_SetDeclaration(doc, "1.0", "UTF-8", nullptr);
  Dictionary *r = nullptr, *a = nullptr;
  Xml_AddElement(doc, "r", nullptr, &r);
  Xml_SetAttribute(r, "v", "1");
  Xml_AddElement(r, "a", nullptr, &a);
  Dictionary_SetString(a, "b", "x");
  Dictionary_AddString(r, "!--", "note", nullptr);
  EXPECT_EQ(Write(doc, true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r v=\"1\"><a><b>x</b></a><!-- note--></r>");
  EXPECT_EQ(Write(doc, false), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                               "<r v=\"1\">\n"
                               "    <a>\n"
                               "        <b>x</b>\n"
                               "    </a>\n"
                               "    <!-- note-->\n"
                               "</r>\n");
  // Both read back to the same tree.
  EXPECT_EQ(ReadDescribe(Write(doc, true)), TestDict_Describe(doc));
  EXPECT_EQ(ReadDescribe(Write(doc, false)), TestDict_Describe(doc));
}

TEST(XmlWrite, TextAfterACommentSurvivesARewrite) {
  const std::string input = "<r><!-- c -->tail<a>1</a>more</r>";
  XmlObject x;
  TestRoot root;
  Xml_SetDictionary(x, root);
  ASSERT_TRUE(Xml_ReadBuffer(x, input.data(), static_cast<int32_t>(input.size())));
  EXPECT_EQ(Write(root, true), input);
  EXPECT_EQ(ReadDescribe(Write(root, false)), TestDict_Describe(root));
}

TEST(XmlWrite, DeclarationAndDoctypeBuilders) {
  TestRoot doc("{r:{}}");
  Xml_SetDeclaration(doc, "1.0", nullptr, nullptr);
  Xml_SetDoctype(doc, "r", "SYSTEM", "\"r.dtd\"", nullptr, nullptr);
  Xml_SetDeclaration(doc, "1.0", "UTF-8", nullptr);
  EXPECT_EQ(Write(doc, true),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE r SYSTEM \"r.dtd\"><r></r>");
  // The declaration line survives a read and a write unchanged.
  std::string line = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r></r>";
  TestRoot again;
  XmlObject x;
  Xml_SetDictionary(x, again);
  ASSERT_TRUE(Xml_ReadBuffer(x, line.data(), static_cast<int32_t>(line.size())));
  EXPECT_EQ(Write(again, true), line);
}

TEST(XmlWrite, ListsRepeatElementsAndScalarsOtherThanStringsAreLeftOut) {
  TestRoot doc("{r:{item:[{a:\"1\"},{a:\"2\"}],n:5,f:1.5,z:null,t:true}}");
  EXPECT_EQ(Write(doc, true), "<r><item><a>1</a></item><item><a>2</a></item></r>");
}

TEST(XmlWrite, EscapesWhatTheReaderDecodes) {
  const char *tricky = "a & b < c > d \"e\" 'f' \r\n\tg";
  TestRoot doc;
  Dictionary *r = nullptr;
  Xml_AddElement(doc, "r", nullptr, &r);
  Xml_SetAttribute(r, "v", tricky);
  Dictionary_AddString(r, "t", tricky, nullptr);
  Dictionary_AddString(r, "edges", "  padded\t\n", nullptr);
  Dictionary_AddString(r, "!--", "a - b -x", nullptr);
  std::string out = Write(doc, true);
  EXPECT_EQ(out.find(" & "), std::string::npos) << out;
  EXPECT_NE(out.find("&amp;"), std::string::npos);
  EXPECT_NE(out.find("v=\"a &amp; b &lt; c &gt; d &quot;e&quot;"), std::string::npos) << out;
  EXPECT_TRUE(XmllintAccepts(out)) << out;
  std::string back = ReadDescribe(out);
  EXPECT_EQ(back, std::string("{r:{-v:\"") + tricky + "\",t:\"" + tricky +
                      "\",edges:\"  padded\t\n\",!--:\"a - b -x\"}}");
}

TEST(XmlWrite, RefusesWhatXmlCannotCarry) {
  struct Case {
    const char *literal;
  } cases[] = {{"{\"a b\":\"x\"}"}, {"{\"1a\":\"x\"}"}, {"{r:{\"-bad name\":\"x\"}}"}, {"{r:\"bell\x07\"}"},
               // After a token, "=" would begin its value; a value needs a name.
               {"{\"!DOCTYPE\":{\"-r\":null,\"-=x\":null}}"}, {"{\"?pi\":{\"-\":\"v\"}}"},
               // A quote would begin a quoted token running past this one.
               {"{\"!DOCTYPE\":{\"-r\":null,\"-'x\":null}}"},
               // A named value after a token: "=" first would give it to that token.
               {"{\"?x\":{\"-r\":null,\"-=v\":\"\"}}"}, {"{\"?x\":{\"-a=b\":\"1\"}}"},
               {"{\"?x\":{\"-'q\":\"1\"}}"},
               {"{\"!DOCTYPE\":{\"-r\":null,\"-\\\"a\\\"b\\\"\":null}}"},
               // A name read with its "#" is no XML name; without it, another element.
               {"{\"#!x\":{}}"}, {"{r:{\"#a\":\"1\"}}"}, {"{r:{\"#-x\":{}}}"},
               // A comment cannot hold "--" nor end with "-".
               {"{r:{\"!--\":\"a -- b\"}}"}, {"{\"!--\":\"x-\",r:{}}"}, {"{r:{\"!--\":\"-->\"}}"}};
  for (const Case &c : cases) {
    TestRoot doc(c.literal);
    bool ok = true;
    Write(doc, true, &ok);
    EXPECT_FALSE(ok) << c.literal;
  }
  // A tree deeper than the writer's bound fails instead of exhausting the stack.
  TestRoot deep;
  Dictionary *level = deep;
  for (int i = 0; i < XML_MAX_WRITE_DEPTH + 10; i++) Xml_AddElement(level, "a", nullptr, &level);
  bool ok = true;
  Write(deep, true, &ok);
  EXPECT_FALSE(ok);
}

// Random trees within the mapping: what we write is well-formed for xmllint,
// reads back the same, and xmllint's canonical rewrite of it (its own
// escapes, no references at the ends of texts) reads back the same too.
TEST(XmlWrite, RoundTripsAndAgreesWithXmllint) {
  std::mt19937 random(777);
  const std::vector<std::string> pieces = {"a", "Z", "&", "<", ">", "\"", "'", " ", "\t", "\r",
                                           "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "]]>", ";", "&amp;"};
  auto text = [&](bool solid_ends) {
    std::string s;
    int n = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < n; i++) s += pieces[random() % pieces.size()];
    if (solid_ends) s = "x" + s + "y";
    return s;
  };
  for (int round = 0; round < 40; round++) {
    TestRoot doc;
    Dictionary *r = nullptr;
    Xml_AddElement(doc, "root", nullptr, &r);
    std::vector<Dictionary *> open = {r};
    int count = 5 + static_cast<int>(random() % 20);
    for (int i = 0; i < count; i++) {
      Dictionary *at = open[random() % open.size()];
      std::string name = "e" + std::to_string(random() % 4);
      switch (random() % 4) {
      case 0: Dictionary_AddString(at, name.c_str(), text(round % 2 == 0).c_str(), nullptr); break;
      case 1: {
        Dictionary *child = nullptr;
        Dictionary_AddDictionary(at, name.c_str(), &child, nullptr);
        if (open.size() < 20) open.push_back(child);
        break;
      }
      case 2: {
        char key[16];
        std::snprintf(key, sizeof(key), "k%02d", i);  // canonical XML sorts attributes
        Xml_SetAttribute(at, key, text(false).c_str());
        break;
      }
      default: Dictionary_AddString(at, "!--", ("c" + std::to_string(i)).c_str(), nullptr); break;
      }
    }
    for (bool compact : {true, false}) {
      std::string out = Write(doc, compact);
      ASSERT_TRUE(XmllintAccepts(out)) << out;
      ASSERT_EQ(ReadDescribe(out), ReadDescribe(Write(doc, true))) << out;
    }
    // Our own tree after one read is the fixed point to compare with.
    std::string ours = Write(doc, true);
    std::string settled = ReadDescribe(ours, true);
    FilterResult canonical = RunFilter({"xmllint", "--c14n", "-"}, ours);
    ASSERT_TRUE(canonical.started);
    ASSERT_EQ(canonical.exit_code, 0) << ours;
    EXPECT_EQ(ReadDescribe(canonical.output, true), settled) << ours << "\n" << canonical.output;
  }
}

// ---- Round trips -------------------------------------------------------------------------------

// Reads, writes and reads again: the second tree is the first. Returns the
// written text ("!write" when the writer refused the tree).
std::string ReadWriteRead(const std::string &input, std::string *first, std::string *second) {
  XmlObject x;
  TestRoot root;
  Xml_SetDictionary(x, root);
  Xml_ReadBuffer(x, input.data(), static_cast<int32_t>(input.size()));
  *first = TestDict_Describe(root);
  bool ok = true;
  std::string out = Write(root, true, &ok);
  if (!ok) return "!write";
  *second = ReadDescribe(out);
  return out;
}

// The tokens of a declaration or document type, quoted or bare, are written
// with a blank between them and whole: quotes in runs, a NUL inside quotes,
// quotes inside bare tokens all read back as they were read.
TEST(XmlRoundTrip, DeclarationTokensReadBackTheSame) {
  struct Case {
    std::string input;
    std::string tree;
  } cases[] = {
      {std::string("<!DOCTYPE r \"a\0b\" \"c\"><r/>", 26),
       "{!DOCTYPE:{-r:null,-\"a\xEF\xBF\xBD" "b\":null,-\"c\":null},r:{}}"},
      {std::string("<?pi \"a\0\"?><r/>", 16), "{?pi:{-\"a\xEF\xBF\xBD\":null,-?:null},r:{}}"},
      {"<!DOCTYPE r \"a\"\"b\"><r/>", "{!DOCTYPE:{-r:null,-\"a\":null,-\"b\":null},r:{}}"},
      {"<!DOCTYPE r \"\"\"\"><r/>", "{!DOCTYPE:{-r:null,-\"\":null,-\"\":null},r:{}}"},
      {"<!DOCTYPE r a\"b c\"><r/>", "{!DOCTYPE:{-r:null,-a\"b:null,-c\":null},r:{}}"},
      {"<!DOCTYPE r \"a\"b><r/>", "{!DOCTYPE:{-r:null,-\"a\":null,-b:null},r:{}}"},
      // Only the "?" closing "<?...?>" goes without its blank.
      {"<!DOCTYPE r ?><r/>", "{!DOCTYPE:{-r:null,-?:null},r:{}}"},
      {"<?pi a ?><r/>", "{?pi:{-a:null,-?:null},r:{}}"},
      {"<?pi a=\"1\"?><r/>", "{?pi:{-a:\"1\",-?:null},r:{}}"},
      {"<?pi ? x?><r/>", "{?pi:{-?:null,-x?:null},r:{}}"},
      // No target: the writer puts the closing "?" right after the "<?", and
      // that must read as it was written.
      {"<? ?><r/>", "{?:{-?:null},r:{}}"},
      {"<?\?><r/>", "{?:{-?:null},r:{}}"},
  };
  for (const Case &c : cases) {
    std::string first, second;
    std::string out = ReadWriteRead(c.input, &first, &second);
    EXPECT_EQ(first, c.tree) << c.input;
    EXPECT_EQ(second, first) << out;
  }
}

// Generated documents of declarations, document types, elements, attributes,
// comments and text made of the characters the scanner treats specially:
// what was read is written, and reads back the same.
TEST(XmlRoundTrip, GeneratedDocumentsReadBackTheSame) {
  std::mt19937 random(1621);
  const std::vector<std::string> token_pieces = {"a", "?", "!", "\"", "'", " ", "=", "/", "-",
                                                 std::string(1, '\0'), "\t", "\xC3\xA9", "[", "]"};
  const std::vector<std::string> text_pieces = {"a", "&amp;", "&lt;", "&#65;", " ", "\n", "\"",
                                                "'", "\xE2\x82\xAC", "]]", "-"};
  auto pick = [&](const std::vector<std::string> &pieces, int max) {
    std::string s;
    for (int n = static_cast<int>(random() % max); n > 0; n--) s += pieces[random() % pieces.size()];
    return s;
  };
  int written = 0;
  for (int round = 0; round < 3000; round++) {
    std::string doc;
    if (random() % 2 == 0) doc += "<?xml version=\"1.0\"" + pick(token_pieces, 6) + "?>";
    if (random() % 2 == 0) doc += "<!DOCTYPE r " + pick(token_pieces, 8) + ">";
    if (random() % 3 == 0) doc += "<?pi " + pick(token_pieces, 8) + "?>";
    doc += "<r";
    if (random() % 2 == 0) doc += " k=\"" + pick(text_pieces, 4) + "\"";
    doc += ">";
    for (int n = static_cast<int>(random() % 4); n > 0; n--) {
      switch (random() % 3) {
      case 0: doc += "<e>" + pick(text_pieces, 5) + "</e>"; break;
      case 1: {
        // Comments hold no dash here: the writer must break up "--" and a
        // closing "-" with a blank, which reads back.
        std::string comment = pick(text_pieces, 4);
        std::replace(comment.begin(), comment.end(), '-', 'b');
        doc += "<!--" + comment + "-->";
        break;
      }
      default: doc += "<f a=\"" + pick(text_pieces, 3) + "\"/>"; break;
      }
    }
    doc += "</r>";
    std::string first, second;
    std::string out = ReadWriteRead(doc, &first, &second);
    if (out == "!write") continue; // refused (a character XML cannot carry)
    written++;
    ASSERT_EQ(second, first) << doc << "\n" << out;
  }
  // Most documents are written at all.
  EXPECT_GT(written, 2000);
}

TEST(XmlFile, WritesTruncateAndMissingFilesFail) {
  TempHome home;
  std::string path = home.Join("doc.xml");
  ASSERT_TRUE(WriteTextFile(path, std::string(5000, 'x')));
  TestRoot doc("{r:{a:\"1\"}}");
  XmlObject x;
  Xml_SetDictionary(x, doc);
  ASSERT_TRUE(Xml_WriteFile(x, path.c_str()));
  EXPECT_EQ(ReadTextFile(path), "<r><a>1</a></r>");
  TestRoot back;
  Xml_SetDictionary(x, back);
  ASSERT_TRUE(Xml_ReadFile(x, path.c_str()));
  EXPECT_EQ(TestDict_Describe(back), R"({r:{a:"1"}})");

  LogCapture log(home.Join("log.txt"));
  EXPECT_FALSE(Xml_ReadFile(x, home.Join("missing.xml").c_str()));
  EXPECT_EQ(log.Count("Unable to open file ("), 1);
  XmlObject unattached;
  EXPECT_FALSE(Xml_WriteFile(unattached, path.c_str()));
}

TEST(XmlWrite, BufferTooSmallFails) {
  TestRoot doc("{r:{a:\"1\"}}");
  XmlObject x;
  Xml_SetDictionary(x, doc);
  char small[4];
  int32_t written = 0;
  EXPECT_FALSE(Xml_WriteBuffer(x, small, sizeof(small), &written));
}

} // namespace
