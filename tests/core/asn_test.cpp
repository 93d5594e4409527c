// The ASN.1 reader against hand-made encodings, against `openssl asn1parse`
// and python3-cryptography on certificates, keys and CMS made by the openssl
// tool, and against hostile input (truncations, byte changes, absurd lengths
// and nesting), which must fail cleanly under the sanitizers.
#include "core/asn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/bigint.h"
#include "core/date.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"

namespace {

std::string Bytes(const std::string &hex) {
  std::string compact;
  for (char c : hex)
    if (c != ' ') compact.push_back(c);
  return Hex_Decode(compact);
}

// A root over a private copy of the bytes, released at the end of the scope.
class Tree {
public:
  Tree() : root_(Asn_Create()) {}
  ~Tree() { Asn_Release(&root_); }
  Tree(const Tree &) = delete;
  Tree &operator=(const Tree &) = delete;

  bool Parse(const std::string &bytes) {
    bytes_ = bytes;
    return Asn_Parse(root_, bytes_.data(), static_cast<int32_t>(bytes_.size()));
  }
  bool ParseDer(const std::string &bytes) {
    bytes_ = bytes;
    return Asn_ParseDer(root_, bytes_.data(), static_cast<int32_t>(bytes_.size()));
  }
  Asn *root() const { return root_; }
  Asn *At(std::initializer_list<int32_t> path) const {
    Asn *node = root_;
    for (int32_t index : path) node = Asn_GetChild(node, index);
    return node;
  }
  const uint8_t *base() const { return reinterpret_cast<const uint8_t *>(bytes_.data()); }

private:
  Asn *root_;
  std::string bytes_;
};

std::string OidText(Asn *node) {
  char text[ASN_OID_TEXT_SIZE];
  if (!Asn_GetOid(node, text, sizeof(text))) return "<false>";
  return text;
}

// ---- Hand-made encodings -------------------------------------------------------------

TEST(AsnParse, SequenceWithOneInteger) {
  Tree tree;
  ASSERT_TRUE(tree.Parse(Bytes("30 03 02 01 05")));
  int32_t count = 0;
  ASSERT_TRUE(Asn_GetChildCount(tree.root(), &count));
  EXPECT_EQ(count, 1);
  Asn *sequence = tree.At({0});
  EXPECT_EQ(Asn_GetTag(sequence), 0x30);
  EXPECT_EQ(Asn_GetLength(sequence), 3);
  EXPECT_EQ(Asn_GetRawLength(sequence), 5);
  int32_t value = 0;
  EXPECT_TRUE(Asn_GetInt(tree.At({0, 0}), &value));
  EXPECT_EQ(value, 5);
  EXPECT_EQ(Asn_GetChild(sequence, 1), nullptr);
}

struct ParseCase {
  const char *name;
  const char *hex;
  bool parses;
};

// Malformed lengths and tags fail; the limits sit exactly where they should.
TEST(AsnParse, HeaderAndBoundsCases) {
  const ParseCase cases[] = {
      {"declared length past the data", "30 05 02 01 05", false},
      {"child past its parent", "30 03 02 02 05 05", false},
      {"context tag 13 constructed", "AD 03 02 01 05", false},
      {"context tag 13 primitive", "8D 01 00", false},
      {"tag number 29", "1D 00", false},
      {"reserved length byte FF", "04 FF 00", false},
      {"five length bytes", "04 85 00 00 00 00 01 41", false},
      {"four length bytes, valid", "04 84 00 00 00 01 41", true},
      {"length above INT32_MAX", "04 84 80 00 00 00 41", false},
      {"length INT32_MAX past the data", "04 84 7F FF FF FF 41", false},
      {"empty input", "", false},
      {"a lone identifier byte", "30", false},
      {"header cut in the length bytes", "04 82 01", false},
      {"indefinite primitive", "04 80 41 00 00", false},
      {"indefinite without end marker", "30 80 02 01 05", false},
      {"end marker with a length", "30 80 02 01 05 00 01 00", false},
      {"high tag number running to the end", "1F 81 81 81 81", false},
      {"high tag number, short", "5F 21 01 41", true},
      {"two top-level elements", "02 01 01 02 01 02", true},
      {"one byte left at the end is ignored", "30 03 02 01 05 00", true},
  };
  for (const ParseCase &c : cases) {
    Tree tree;
    EXPECT_EQ(tree.Parse(Bytes(c.hex)), c.parses) << c.name;
  }
}

// The high-number form of the identifier carries any tag number from 31 on,
// whatever its low bits, and is read the same by both readers; it never reads
// as a universal type of the one-byte form. Only its minimal form is taken.
TEST(AsnParse, HighTagNumbers) {
  struct Case {
    const char *name;
    const char *hex;
    uint8_t tag;    // Asn_GetTag: class, constructed bit and 31
    int32_t number; // Asn_GetTagNumber
  } valid[] = {
      {"APPLICATION 45", "5F 2D 01 41", 0x5F, 45},
      {"context 31", "9F 1F 01 41", 0x9F, 31},
      {"PRIVATE 77", "DF 4D 01 41", 0xDF, 77},
      {"context 141 in two bytes", "9F 81 0D 01 41", 0x9F, 141},
      {"APPLICATION 128, low byte 0", "5F 81 00 01 41", 0x5F, 128},
      {"APPLICATION 130, low bits of INTEGER", "5F 81 02 01 05", 0x5F, 130},
      {"context 48 constructed, low bits of SEQUENCE", "BF 30 03 02 01 05", 0xBF, 48},
      {"APPLICATION 36, low bits of OCTET STRING", "5F 24 05 30 03 02 01 05", 0x5F, 36},
      {"context 16383", "9F FF 7F 01 41", 0x9F, 16383},
      {"context INT32_MAX", "9F 87 FF FF FF 7F 01 41", 0x9F, INT32_MAX},
      {"universal 33", "1F 21 01 41", 0x1F, 33},
  };
  for (const Case &c : valid) {
    SCOPED_TRACE(c.name);
    Tree ber;
    ASSERT_TRUE(ber.Parse(Bytes(c.hex)));
    Tree der;
    ASSERT_TRUE(der.ParseDer(Bytes(c.hex)));
    for (Asn *node : {ber.At({0}), der.At({0})}) {
      EXPECT_EQ(Asn_GetTag(node), c.tag);
      EXPECT_EQ(Asn_GetTagNumber(node), c.number);
      // No accessor takes it for the universal type its low bits might name,
      // and no string trial parse reaches into it.
      int32_t value = 0;
      char text[ASN_OID_TEXT_SIZE];
      EXPECT_FALSE(Asn_GetInt(node, &value));
      EXPECT_FALSE(Asn_GetOid(node, text, sizeof(text)));
      EXPECT_FALSE(Asn_GetString(node, text, sizeof(text)));
      int32_t count = 0;
      Asn_GetChildCount(node, &count);
      EXPECT_EQ(count, (c.tag & ASN_CONSTRUCTED) != 0 ? 1 : 0);
    }
  }
  const struct {
    const char *name;
    const char *hex;
    bool ber; // DER refuses them all
  } refused[] = {
      {"leading zero group", "5F 80 2D 01 41", false},
      {"leading zero group before a small number", "5F 80 02 01 05", false},
      {"high form of APPLICATION 30", "5F 1E 01 41", false},
      {"high form of INTEGER", "1F 02 01 05", false},
      {"high form of SEQUENCE", "3F 10 03 02 01 05", false},
      {"high form of context 0", "9F 00 01 41", false},
      {"number above INT32_MAX", "9F 88 80 80 80 00 01 41", false},
      {"identifier alone", "5F", false},
      {"cut inside the number", "5F 81", false},
      {"cut before the length", "5F 2D", false},
      {"cut inside the content", "5F 2D 02 41", false},
      {"inside a SEQUENCE, cut by it", "30 03 5F 81 2D 01 41", false},
      {"universal 33 constructed", "3F 21 00", true},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    Tree ber;
    EXPECT_EQ(ber.Parse(Bytes(c.hex)), c.ber);
    Tree der;
    EXPECT_FALSE(der.ParseDer(Bytes(c.hex)));
  }
  // A header read alone gives the class byte and the whole number too.
  const std::string bytes = Bytes("DF 4D 01 41");
  AsnHeader header;
  ASSERT_TRUE(Asn_ReadHeader(reinterpret_cast<const uint8_t *>(bytes.data()),
                             static_cast<int64_t>(bytes.size()), 0, &header));
  EXPECT_EQ(header.tag, 0xDF);
  EXPECT_EQ(header.number, 77);
  EXPECT_EQ(header.header_length, 3);
  EXPECT_EQ(header.length, 1);
}

TEST(AsnParse, NullArgumentsAreFalse) {
  Tree tree;
  const uint8_t data[] = {0x05, 0x00};
  EXPECT_FALSE(Asn_Parse(nullptr, data, 2));
  EXPECT_FALSE(Asn_Parse(tree.root(), nullptr, 2));
  EXPECT_FALSE(Asn_Clear(nullptr));
  int32_t count = 7;
  EXPECT_FALSE(Asn_GetChildCount(nullptr, &count));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Asn_GetChild(nullptr, 0), nullptr);
  EXPECT_EQ(Asn_GetRaw(nullptr), nullptr);
  EXPECT_EQ(Asn_GetData(nullptr), nullptr);
  EXPECT_EQ(Asn_GetLength(nullptr), 0);
  EXPECT_EQ(Asn_GetRawLength(nullptr), 0);
  EXPECT_EQ(Asn_GetTagNumber(nullptr), 0);
}

// An empty definite SEQUENCE is an empty value: the elements after it stay
// its siblings (an empty subject, an empty SpcSpOpusInfo).
TEST(AsnParse, EmptyDefiniteValueKeepsItsSiblings) {
  Tree tree;
  ASSERT_TRUE(tree.Parse(Bytes("30 07 30 00 02 01 05 31 00 05 00")));
  Asn *outer = tree.At({0});
  int32_t count = 0;
  Asn_GetChildCount(outer, &count);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Asn_GetChild(tree.At({0, 0}), 0), nullptr);
  EXPECT_EQ(Asn_GetLength(tree.At({0, 0})), 0);
  EXPECT_EQ(Asn_GetTagNumber(tree.At({0, 1})), ASN_TAG_INTEGER);
  EXPECT_EQ(Asn_GetTagNumber(tree.At({0, 2})), ASN_TAG_SET);
  // The top level holds the NULL after the outer SEQUENCE.
  Asn_GetChildCount(tree.root(), &count);
  EXPECT_EQ(count, 2);
}

TEST(AsnParse, IndefiniteLengthIncludesTheEndMarker) {
  Tree tree;
  ASSERT_TRUE(tree.Parse(Bytes("30 80 02 01 05 30 80 05 00 00 00 00 00 02 01 07")));
  Asn *outer = tree.At({0});
  EXPECT_EQ(Asn_GetLength(outer), 11);
  EXPECT_EQ(Asn_GetRawLength(outer), 13);
  int32_t count = 0;
  Asn_GetChildCount(outer, &count);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(Asn_GetLength(tree.At({0, 1})), 4);
  int32_t value = 0;
  EXPECT_TRUE(Asn_GetInt(tree.At({1}), &value));
  EXPECT_EQ(value, 7);
}

TEST(AsnParse, StringsAreTrialParsed) {
  Tree tree;
  // OCTET STRING holding a SEQUENCE, then one holding text that is no encoding.
  ASSERT_TRUE(tree.Parse(Bytes("30 0D 04 05 30 03 02 01 09 04 04 41 42 43 44")));
  int32_t value = 0;
  EXPECT_TRUE(Asn_GetInt(tree.At({0, 0, 0, 0}), &value));
  EXPECT_EQ(value, 9);
  EXPECT_EQ(Asn_GetLength(tree.At({0, 1})), 4);
}

TEST(AsnParse, FailureFreesTheNewChildrenOfTheFailingValue) {
  Tree tree;
  ASSERT_TRUE(tree.Parse(Bytes("05 00")));
  // The second SEQUENCE's child runs past it.
  EXPECT_FALSE(tree.Parse(Bytes("30 07 02 01 01 30 02 02 05")));
  int32_t count = 0;
  Asn_GetChildCount(tree.root(), &count);
  EXPECT_EQ(count, 1); // the earlier child stays, the failed ones are gone
  EXPECT_TRUE(Asn_Clear(tree.root()));
  Asn_GetChildCount(tree.root(), &count);
  EXPECT_EQ(count, 0);
}

// Nodes of one parse share blocks owned by the node parsed into. A node deep
// in a tree can be parsed into, cleared and parsed into again, and every value
// stays readable however many blocks a parse takes; the sanitizer build sees
// any block left behind or freed twice.
TEST(AsnParse, AnyNodeCanBeParsedIntoAndCleared) {
  Tree tree;
  ASSERT_TRUE(tree.Parse(Bytes("30 03 04 01 AA")));
  Asn *octets = tree.At({0, 0});
  ASSERT_EQ(Asn_GetTagNumber(octets), ASN_TAG_OCTET_STRING);
  const std::string inner = Bytes("02 01 05 30 03 02 01 06");
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Asn_Parse(octets, inner.data(), static_cast<int32_t>(inner.size())));
    int32_t first = 0, second = 0;
    EXPECT_TRUE(Asn_GetInt(Asn_GetChild(octets, 0), &first));
    EXPECT_TRUE(Asn_GetInt(Asn_GetChild(Asn_GetChild(octets, 1), 0), &second));
    EXPECT_EQ(first, 5);
    EXPECT_EQ(second, 6);
    EXPECT_TRUE(Asn_Clear(octets));
  }
  // Left filled: the root's release frees it.
  ASSERT_TRUE(Asn_Parse(octets, inner.data(), static_cast<int32_t>(inner.size())));

  std::string many;
  const int32_t kCount = 1000;
  for (int32_t n = 0; n < kCount; n++) many += Bytes("02 02") + std::string(1, static_cast<char>(n >> 8)) +
                                             std::string(1, static_cast<char>(n & 0xFF));
  Tree wide;
  ASSERT_TRUE(wide.Parse(many));
  int32_t count = 0;
  Asn_GetChildCount(wide.root(), &count);
  ASSERT_EQ(count, kCount);
  int32_t n = 0;
  for (Asn *child = Asn_GetChild(wide.root(), 0); child != nullptr; child = child->next, n++) {
    int32_t value = -1;
    ASSERT_TRUE(Asn_GetInt(child, &value));
    ASSERT_EQ(value, n);
  }
}

// A DER header for a value of that tag and content length.
std::string Header(char tag, size_t length) {
  std::string header(1, tag);
  if (length < 0x80) {
    header.push_back(static_cast<char>(length));
    return header;
  }
  std::string digits;
  for (size_t v = length; v != 0; v >>= 8) digits.insert(digits.begin(), static_cast<char>(v & 0xFF));
  header.push_back(static_cast<char>(0x80 | digits.size()));
  return header + digits;
}

// levels values of tag, each holding the next, around inner. The headers are
// made inside out and joined once, so deep nesting stays cheap to build.
std::string Nested(int levels, const std::string &inner, char tag = 0x30) {
  std::vector<std::string> headers;
  size_t length = inner.size();
  for (int n = 0; n < levels; n++) {
    headers.push_back(Header(tag, length));
    length += headers.back().size();
  }
  std::string bytes;
  bytes.reserve(length);
  for (auto it = headers.rbegin(); it != headers.rend(); ++it) bytes += *it;
  return bytes + inner;
}

TEST(AsnParse, NestingIsCappedAtSixtyFourLevels) {
  {
    Tree tree;
    EXPECT_TRUE(tree.Parse(Nested(ASN_MAX_DEPTH, "")));
  }
  {
    Tree tree;
    EXPECT_TRUE(tree.Parse(Nested(ASN_MAX_DEPTH - 1, Bytes("02 01 05"))));
  }
  {
    Tree tree;
    EXPECT_FALSE(tree.Parse(Nested(ASN_MAX_DEPTH, Bytes("02 01 05"))));
  }
  {
    // The trial parse of a string counts too: at the last level the string's
    // content is not reached, but the string itself is fine.
    Tree tree;
    ASSERT_TRUE(tree.Parse(Nested(ASN_MAX_DEPTH - 1, Bytes("04 05 30 03 02 01 05"))));
    Asn *node = tree.root();
    for (int n = 0; n < ASN_MAX_DEPTH; n++) node = Asn_GetChild(node, 0);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(Asn_GetTagNumber(node), ASN_TAG_OCTET_STRING);
    EXPECT_EQ(Asn_GetChild(node, 0), nullptr);
  }
}

// ---- DER only ------------------------------------------------------------------------

// Every node's header is the one DER writes for its tag and length.
void CheckMinimalHeaders(Asn *node) {
  for (Asn *child = Asn_GetChild(node, 0); child != nullptr; child = child->next) {
    if ((child->raw[0] & 0x1F) != 0x1F) {
      const std::string raw(reinterpret_cast<const char *>(child->raw),
                            static_cast<size_t>(child->data - child->raw));
      ASSERT_EQ(raw, Header(static_cast<char>(child->raw[0]), static_cast<size_t>(child->length)));
    }
    CheckMinimalHeaders(child);
  }
}

// Each value has one DER encoding; every other form the BER reader takes is
// refused, and the forms DER allows read as before.
TEST(AsnParseDer, OneEncodingPerValue) {
  const std::string a128(128, 'A');
  struct Case {
    const char *name;
    std::string bytes;
    bool der;
  } cases[] = {
      {"SEQUENCE of an INTEGER", Bytes("30 03 02 01 05"), true},
      {"long form below 128", Bytes("30 81 03 02 01 05"), false},
      {"long form with a leading zero byte", Bytes("30 82 00 03 02 01 05"), false},
      {"long form at 128", Bytes("04 81 80") + a128, true},
      {"two length bytes for 128", Bytes("04 82 00 80") + a128, false},
      {"indefinite length", Bytes("30 80 02 01 05 00 00"), false},
      {"inner long form below 128", Bytes("30 06 30 81 03 02 01 05"), false},
      {"INTEGER 0", Bytes("02 01 00"), true},
      {"INTEGER 128", Bytes("02 02 00 80"), true},
      {"INTEGER -1", Bytes("02 01 FF"), true},
      {"INTEGER -129", Bytes("02 02 FF 7F"), true},
      {"INTEGER 127 led by a zero", Bytes("02 02 00 7F"), false},
      {"INTEGER 0 led by a zero", Bytes("02 02 00 00"), false},
      {"INTEGER -128 led by FF", Bytes("02 02 FF 80"), false},
      {"empty INTEGER", Bytes("02 00"), false},
      {"ENUMERATED led by a zero", Bytes("0A 02 00 01"), false},
      {"BOOLEAN true", Bytes("01 01 FF"), true},
      {"BOOLEAN false", Bytes("01 01 00"), true},
      {"BOOLEAN true as 01", Bytes("01 01 01"), false},
      {"BOOLEAN of two bytes", Bytes("01 02 00 FF"), false},
      {"INTEGER tag in the high-number form", Bytes("1F 02 01 05"), false},
      {"SEQUENCE tag in the high-number form", Bytes("3F 10 03 02 01 05"), false},
      {"universal tag 33", Bytes("1F 21 01 41"), true},
      {"universal tag 33 constructed", Bytes("3F 21 00"), false},
      {"application 33", Bytes("5F 21 01 41"), true},
      {"application 32, constructed and empty", Bytes("7F 20 00"), true},
      {"application 30 in the high-number form", Bytes("5F 1E 01 41"), false},
      {"high tag number led by a zero group", Bytes("5F 80 20 01 41"), false},
      {"constructed OCTET STRING", Bytes("24 03 04 01 41"), false},
      {"constructed BIT STRING", Bytes("23 04 03 02 00 41"), false},
      {"primitive SEQUENCE", Bytes("10 00"), false},
      {"empty SET", Bytes("31 00"), true},
      {"explicit context tag", Bytes("A0 03 02 01 05"), true},
      {"implicit context tag", Bytes("80 01 41"), true},
      {"end-of-contents", Bytes("00 00"), false},
      {"a byte after the element", Bytes("30 03 02 01 05 00"), false},
      {"two elements", Bytes("02 01 01 02 01 02"), false},
      {"a byte left inside a SEQUENCE", Bytes("30 04 02 01 05 00"), false},
      {"reserved tag number 14", Bytes("0E 00"), false},
      {"reserved tag number 29", Bytes("1D 00"), false},
      {"length byte FF", Bytes("04 FF 01 41"), false},
      {"five length bytes", Bytes("04 85 00 00 00 00 01 41"), false},
      {"a length past INT32_MAX", Bytes("04 84 80 00 00 00"), false},
      {"four length bytes for 128", Bytes("04 84 00 00 00 80") + a128, false},
      {"length bytes cut by the end", Bytes("04 82 01"), false},
      {"high tag number cut by the end", Bytes("5F A1"), false},
      {"content cut by the end", Bytes("30 03 02 01"), false},
      {"inner element past its SEQUENCE", Bytes("30 03 02 02 05 06"), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Tree der;
    EXPECT_EQ(der.ParseDer(c.bytes), c.der);
    int32_t count = 0;
    Asn_GetChildCount(der.root(), &count);
    EXPECT_EQ(count, c.der ? 1 : 0);
    // Everything DER takes, BER takes alike.
    if (c.der) {
      Tree ber;
      EXPECT_TRUE(ber.Parse(c.bytes));
    }
  }
  // A high tag number does not read as the low tag of its low bits: [APPLICATION 48]
  // is no SEQUENCE.
  Tree tree;
  ASSERT_TRUE(tree.ParseDer(Bytes("7F 30 03 02 01 05")));
  EXPECT_EQ(Asn_GetTag(tree.At({0})), 0x7F);
  EXPECT_EQ(Asn_GetTagNumber(tree.At({0})), 48);
}

// The nesting cap holds under DER as under BER, trial parses of strings
// included.
TEST(AsnParseDer, NestingIsCappedAtSixtyFourLevels) {
  struct Case {
    const char *name;
    std::string bytes;
    bool parses;
  } cases[] = {
      {"empty at the cap", Nested(ASN_MAX_DEPTH, ""), true},
      {"a value one level below the cap", Nested(ASN_MAX_DEPTH - 1, Bytes("02 01 05")), true},
      {"a value at the cap", Nested(ASN_MAX_DEPTH, Bytes("02 01 05")), false},
      {"a string at the last level", Nested(ASN_MAX_DEPTH - 1, Bytes("04 03 02 01 05")), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    EXPECT_EQ(tree.ParseDer(c.bytes), c.parses);
  }
  // The string at the last level keeps no children: its content would pass the cap.
  Tree tree;
  ASSERT_TRUE(tree.ParseDer(cases[3].bytes));
  Asn *node = tree.root();
  for (int n = 0; n < ASN_MAX_DEPTH; n++) node = Asn_GetChild(node, 0);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(Asn_GetTagNumber(node), ASN_TAG_OCTET_STRING);
  EXPECT_EQ(Asn_GetChild(node, 0), nullptr);
  // One level higher the same string's content is reached.
  Tree higher;
  ASSERT_TRUE(higher.ParseDer(Nested(ASN_MAX_DEPTH - 2, Bytes("04 03 02 01 05"))));
  node = higher.root();
  for (int n = 0; n < ASN_MAX_DEPTH - 1; n++) node = Asn_GetChild(node, 0);
  int32_t value = 0;
  EXPECT_TRUE(Asn_GetInt(Asn_GetChild(node, 0), &value));
  EXPECT_EQ(value, 5);
}

// The DER INTEGER of n.
std::string DerInteger(uint32_t n) {
  std::string content;
  do {
    content.insert(content.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  } while (n != 0);
  if ((static_cast<uint8_t>(content[0]) & 0x80) != 0) content.insert(content.begin(), '\0');
  return Header(0x02, content.size()) + content;
}

// A parse whose nodes fill hundreds of blocks: every value stays readable,
// nodes deep in it can be parsed into and cleared, the root's release frees
// it all (the sanitizer build sees any block lost or freed twice), and only
// the root is counted.
TEST(AsnParseDer, ManyNodesStayReadable) {
  const uint32_t kCount = 70000;
  std::string content;
  for (uint32_t n = 0; n < kCount; n++) content += DerInteger(n) + Bytes("04 03 02 01 07");
  Tree tree;
  ASSERT_TRUE(tree.ParseDer(Header(0x30, content.size()) + content));
  Asn *sequence = tree.At({0});
  int32_t count = 0;
  Asn_GetChildCount(sequence, &count);
  ASSERT_EQ(count, static_cast<int32_t>(2 * kCount));
  uint32_t n = 0;
  for (Asn *child = Asn_GetChild(sequence, 0); child != nullptr; child = child->next->next, n++) {
    int32_t value = -1;
    ASSERT_TRUE(Asn_GetInt(child, &value));
    ASSERT_EQ(static_cast<uint32_t>(value), n);
    int32_t wrapped = -1;
    ASSERT_TRUE(Asn_GetInt(Asn_GetChild(child->next, 0), &wrapped)) << n;
    ASSERT_EQ(wrapped, 7);
  }
  EXPECT_EQ(n, kCount);
  Asn *last = Asn_GetChild(sequence, count - 1);
  const std::string inner = Bytes("30 03 02 01 09");
  ASSERT_TRUE(Asn_ParseDer(last, inner.data(), static_cast<int32_t>(inner.size())));
  int32_t value = 0;
  EXPECT_TRUE(Asn_GetInt(Asn_GetChild(Asn_GetChild(last, 1), 0), &value));
  EXPECT_EQ(value, 9);
  EXPECT_TRUE(Asn_Clear(last));
  EXPECT_EQ(Asn_GetChild(last, 0), nullptr);
  ASSERT_TRUE(Asn_ParseDer(last, inner.data(), static_cast<int32_t>(inner.size())));
  // A node of that parse, parsed into in turn: its blocks hang off last's.
  Asn *nested = Asn_GetChild(last, 0);
  ASSERT_TRUE(Asn_ParseDer(nested, inner.data(), static_cast<int32_t>(inner.size())));
  EXPECT_TRUE(Asn_GetInt(Asn_GetChild(Asn_GetChild(nested, 1), 0), &value));
  EXPECT_EQ(value, 9);

  EXPECT_DEATH(Asn_AddRef(last), "Not a root");
  Asn *held = Asn_AddRef(tree.root());
  EXPECT_EQ(Asn_Release(&held), 1);
  EXPECT_EQ(held, nullptr);

  // A second tree left the same way is cleared, not released, and read again.
  Tree again;
  ASSERT_TRUE(again.ParseDer(inner));
  ASSERT_TRUE(Asn_ParseDer(again.At({0, 0}), inner.data(), static_cast<int32_t>(inner.size())));
  ASSERT_TRUE(Asn_ParseDer(again.At({0, 0, 0, 0}), inner.data(), static_cast<int32_t>(inner.size())));
  EXPECT_TRUE(Asn_Clear(again.root()));
  EXPECT_EQ(Asn_GetChild(again.root(), 0), nullptr);
  ASSERT_TRUE(Asn_ParseDer(again.root(), inner.data(), static_cast<int32_t>(inner.size())));
  EXPECT_TRUE(Asn_GetInt(again.At({0, 0}), &value));
  EXPECT_EQ(value, 9);
}

// A failed DER parse appends nothing; children from before stay.
TEST(AsnParseDer, FailureAppendsNothing) {
  Tree tree;
  ASSERT_TRUE(tree.ParseDer(Bytes("05 00")));
  EXPECT_FALSE(tree.ParseDer(Bytes("30 07 02 01 01 30 02 02 01 05")));
  EXPECT_FALSE(tree.ParseDer(Bytes("30 03 02 01 05 30 00")));
  int32_t count = 0;
  Asn_GetChildCount(tree.root(), &count);
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(tree.ParseDer(Bytes("30 03 02 01 07")));
  int32_t value = 0;
  EXPECT_TRUE(Asn_GetInt(tree.At({1, 0}), &value));
  EXPECT_EQ(value, 7);
  const uint8_t data[] = {0x05, 0x00};
  EXPECT_FALSE(Asn_ParseDer(nullptr, data, 2));
  EXPECT_FALSE(Asn_ParseDer(tree.root(), nullptr, 2));
  EXPECT_FALSE(Asn_ParseDer(tree.root(), data, 0));
}

// Under DER a string's content becomes children only when all of it is DER:
// a certificate's extensions are then read by the certificate's rules.
TEST(AsnParseDer, StringsKeepOnlyWholeDerContent) {
  struct Case {
    const char *name;
    const char *hex;
    int32_t der_children;
    int32_t ber_children;
  } cases[] = {
      {"a DER SEQUENCE", "04 05 30 03 02 01 09", 1, 1},
      {"a long form below 128", "04 06 30 81 03 02 01 09", 0, 1},
      {"a DER element, then a non-minimal INTEGER", "04 09 30 03 02 01 09 02 02 00 05", 0, 2},
      {"a DER element and a byte", "04 06 30 03 02 01 09 00", 0, 1},
      {"text", "04 04 41 42 43 44", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Tree der;
    ASSERT_TRUE(der.ParseDer(Bytes(c.hex)));
    int32_t count = -1;
    Asn_GetChildCount(der.At({0}), &count);
    EXPECT_EQ(count, c.der_children);
    Tree ber;
    ASSERT_TRUE(ber.Parse(Bytes(c.hex)));
    Asn_GetChildCount(ber.At({0}), &count);
    EXPECT_EQ(count, c.ber_children);
  }
}

// ---- Values -------------------------------------------------------------------------

TEST(AsnValues, Integers) {
  struct {
    const char *hex;
    bool ok;
    int32_t value;
  } cases[] = {
      {"02 00", true, 0},
      {"02 01 05", true, 5},
      {"02 01 FF", true, 255},            // no sign extension
      {"02 04 7F FF FF FF", true, INT32_MAX},
      {"02 04 FF FF FF FF", true, -1},
      {"02 05 00 FF FF FF FF", false, 0}, // more than four bytes
      {"04 01 05", false, 0},             // another type
      {"82 01 05", true, 5},              // [2] IMPLICIT INTEGER: the tag number decides
  };
  for (const auto &c : cases) {
    Tree tree;
    ASSERT_TRUE(tree.Parse(Bytes(c.hex))) << c.hex;
    int32_t value = 99;
    EXPECT_EQ(Asn_GetInt(tree.At({0}), &value), c.ok) << c.hex;
    EXPECT_EQ(value, c.value) << c.hex;
  }
  int32_t value = 99;
  EXPECT_FALSE(Asn_GetInt(nullptr, &value));
  EXPECT_EQ(value, 0);
}

TEST(AsnValues, ObjectIdentifiers) {
  struct {
    const char *hex;
    const char *text;
  } cases[] = {
      {"06 09 2A 86 48 86 F7 0D 01 01 0B", "1.2.840.113549.1.1.11"},
      {"06 03 55 1D 11", "2.5.29.17"},
      {"06 01 00", "0.0"},
      {"06 01 27", "0.39"},
      {"06 01 28", "1.0"},
      {"06 01 50", "2.0"},
      // The first subidentifier may span bytes (X.690 8.19.4): 0x88 0x37 is 1079, 2.999.
      {"06 03 88 37 03", "2.999.3"},
      // Arcs wider than 32 and 64 bits (a UUID arc of 2.25).
      {"06 07 2A 03 90 80 80 80 00", "1.2.3.4294967296"},
      {"06 0D 69 82 80 80 80 80 80 80 80 80 80 80 00", "2.25.302231454903657293676544"},
      {"06 01 88", "<false>"},          // last byte has its top bit set
      {"06 03 2A 80 03", "<false>"},    // 3 in two bytes: a second encoding of 1.2.3
      {"06 02 80 2A", "<false>"},       // the same in the first subidentifier
      {"06 04 2A 86 48 86", "<false>"},
      {"06 00", "<false>"},
      {"04 03 55 1D 11", "<false>"},    // another type
  };
  for (const auto &c : cases) {
    Tree tree;
    ASSERT_TRUE(tree.Parse(Bytes(c.hex))) << c.hex;
    EXPECT_EQ(OidText(tree.At({0})), c.text) << c.hex;
  }
  // A short buffer gets the text cut, never overrun.
  Tree tree;
  ASSERT_TRUE(tree.Parse(Bytes("06 09 2A 86 48 86 F7 0D 01 01 0B")));
  char small[8];
  memset(small, 'x', sizeof(small));
  EXPECT_TRUE(Asn_GetOid(tree.At({0}), small, sizeof(small)));
  EXPECT_STREQ(small, "1.2.840");
}

// Asn_IsOid agrees with the text Asn_GetOid writes, arc by arc.
TEST(AsnValues, OidComparison) {
  const struct {
    const char *hex;
    const char *oid;
    bool equal;
  } cases[] = {
      {"06 09 2A 86 48 86 F7 0D 01 01 0B", "1.2.840.113549.1.1.11", true},
      {"06 09 2A 86 48 86 F7 0D 01 01 0B", "1.2.840.113549.1.1.1", false}, // a prefix of the text
      {"06 09 2A 86 48 86 F7 0D 01 01 0B", "1.2.840.113549.1.1.110", false},
      {"06 09 2A 86 48 86 F7 0D 01 01 0B", "1.2.840.113549.1.1.11.1", false},
      {"06 09 2A 86 48 86 F7 0D 01 01 0B", "1.2.840.113549.1.1", false},
      {"06 09 2A 86 48 86 F7 0D 01 01 0B", "1.2.840.113549.1.1.011", false}, // not as written
      {"06 09 2A 86 48 86 F7 0D 01 01 0B", "1.2.840.113549.1.1.11.", false},
      {"06 03 55 04 03", "2.5.4.3", true},
      {"06 03 55 04 03", "2.5.4.3 ", false},
      {"06 03 55 04 03", "2.5", false},
      {"06 03 55 04 03", "", false},
      {"06 01 27", "0.39", true},
      {"06 01 28", "1.0", true},
      {"06 01 28", "0.40", false}, // the first two arcs split as X.690 says
      {"06 03 88 37 03", "2.999.3", true},
      {"06 0D 69 82 80 80 80 80 80 80 80 80 80 80 00", "2.25.302231454903657293676544", true},
      {"06 0D 69 82 80 80 80 80 80 80 80 80 80 80 00", "2.25.302231454903657293676545", false},
      {"06 02 55 84", "2.5.4", false},    // cut inside an arc
      {"06 03 2A 80 03", "1.2.3", false}, // not in the fewest bytes
      {"06 01 2A", "1.2", true},
      {"06 01 2A", "1.2.", false},
      {"06 01 2A", "3.2", false},
      {"06 01 2A", "0.42", false}, // 0.42 would be 1.2
      {"04 03 55 04 03", "2.5.4.3", false}, // another type
      {"9F 81 06 03 55 04 03", "2.5.4.3", false}, // a high tag number whose low bits are 6
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.hex) + " / " + c.oid);
    Tree tree;
    ASSERT_TRUE(tree.Parse(Bytes(c.hex)));
    EXPECT_EQ(Asn_IsOid(tree.At({0}), c.oid), c.equal);
    if (c.equal) {
      EXPECT_EQ(OidText(tree.At({0})), c.oid);
    }
  }
  EXPECT_FALSE(Asn_IsOid(nullptr, "2.5.4.3"));
  // The encoder writes what the reader reads, and stops at the buffer's end.
  uint8_t encoded[16];
  int32_t length = 0;
  ASSERT_TRUE(Asn_EncodeOid("1.2.840.113549.1.1.11", encoded, sizeof(encoded), &length));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(encoded), static_cast<size_t>(length)),
            Bytes("2A 86 48 86 F7 0D 01 01 0B"));
  EXPECT_FALSE(Asn_EncodeOid("1.2.840.113549.1.1.11", encoded, 8, &length));
  EXPECT_EQ(length, 0);
  EXPECT_FALSE(Asn_EncodeOid("1.2.x", encoded, sizeof(encoded), &length));
  Tree tree;
  ASSERT_TRUE(tree.Parse(Bytes("06 03 55 04 03")));
  const uint8_t common_name[] = {0x55, 0x04, 0x03};
  EXPECT_TRUE(Asn_OidEquals(tree.At({0}), common_name, 3));
  EXPECT_FALSE(Asn_OidEquals(tree.At({0}), common_name, 2));
}

TEST(AsnValues, Strings) {
  struct {
    const char *hex;
    bool ok;
    const char *text;
  } cases[] = {
      {"0C 03 41 C3 A9", true, "A\xC3\xA9"},       // UTF8String
      {"13 02 41 42", true, "AB"},                 // PrintableString
      {"14 02 41 42", true, "AB"},                 // T61String
      {"16 02 41 42", true, "AB"},                 // IA5String
      {"1E 04 00 41 00 E9", true, "A\xC3\xA9"},    // BMPString to UTF-8
      {"1E 04 D8 3D DE 00", true, "\xF0\x9F\x98\x80"}, // a surrogate pair
      {"1E 03 00 41 00", false, ""},               // odd BMP length
      {"04 02 41 42", false, ""},                  // OCTET STRING is no text
      {"1A 02 41 42", false, ""},                  // VisibleString is not read
  };
  for (const auto &c : cases) {
    Tree tree;
    ASSERT_TRUE(tree.Parse(Bytes(c.hex))) << c.hex;
    char out[32];
    EXPECT_EQ(Asn_GetString(tree.At({0}), out, sizeof(out)), c.ok) << c.hex;
    EXPECT_STREQ(out, c.text) << c.hex;
  }
  Tree tree;
  ASSERT_TRUE(tree.Parse(Bytes("1E 06 00 41 00 E9 00 42")));
  char out[3]; // room for "A" and the first byte of e-acute only: cut before it
  EXPECT_TRUE(Asn_GetString(tree.At({0}), out, sizeof(out)));
  EXPECT_STREQ(out, "A");
  ASSERT_TRUE(tree.Parse(Bytes("0C 05 68 65 6C 6C 6F")));
  char four[4];
  EXPECT_TRUE(Asn_GetString(tree.At({1}), four, sizeof(four)));
  EXPECT_STREQ(four, "hel");
}

TEST(AsnValues, UtcTimes) {
  struct {
    const char *text;
    bool ok;
    double seconds;
  } cases[] = {
      {"250101120000Z", true, Core_DateToSeconds(12, 0, 0, 1, 1, 2025)},
      {"491231235959Z", true, Core_DateToSeconds(23, 59, 59, 12, 31, 2049)},
      {"5001011200Z", true, Core_DateToSeconds(12, 0, 0, 1, 1, 2050)},
      {"991231", true, Core_DateToSeconds(0, 0, 0, 12, 31, 2099)},
      {"2501011230+0100", true, Core_DateToSeconds(12, 30, 0, 1, 1, 2025)},
      {"25010", false, 0},
      {"2513011200Z", false, 0},
      {"25AB01120000Z", false, 0},
  };
  for (const auto &c : cases) {
    std::string bytes = "\x17";
    bytes.push_back(static_cast<char>(strlen(c.text)));
    bytes += c.text;
    Tree tree;
    ASSERT_TRUE(tree.Parse(bytes)) << c.text;
    double seconds = -1;
    EXPECT_EQ(Asn_GetUtcTime(tree.At({0}), &seconds), c.ok) << c.text;
    EXPECT_EQ(seconds, c.seconds) << c.text;
  }
  // GeneralizedTime is not read.
  Tree tree;
  ASSERT_TRUE(tree.Parse(std::string("\x18\x0f") + "20250101120000Z"));
  double seconds = -1;
  EXPECT_FALSE(Asn_GetUtcTime(tree.At({0}), &seconds));
  EXPECT_EQ(seconds, 0);
}

// A heap BigInt for the scope of a test.
struct Number {
  Number() : n(BigInt_Create()) {}
  ~Number() { BigInt_Delete(&n); }
  Number(const Number &) = delete;
  Number &operator=(const Number &) = delete;
  std::string Hex() const {
    char text[1100];
    EXPECT_TRUE(BigInt_ToHex(n, text, sizeof(text)));
    return text;
  }
  BigInt *n;
};

TEST(AsnValues, BigIntegers) {
  struct {
    const char *hex;
    bool ok;
    const char *value;
  } cases[] = {
      {"02 03 01 00 01", true, "010001"},
      {"02 01 FF", true, "FF"},        // read as an unsigned magnitude
      {"02 02 00 80", true, "80"},     // the sign byte goes
      {"02 00", true, ""},
      {"04 01 05", false, ""},
  };
  for (const auto &c : cases) {
    Tree tree;
    ASSERT_TRUE(tree.Parse(Bytes(c.hex))) << c.hex;
    Number number;
    BigInt_SetInt(number.n, 77);
    EXPECT_EQ(Asn_GetBigInt(tree.At({0}), number.n), c.ok) << c.hex;
    EXPECT_EQ(number.Hex(), c.value) << c.hex;
  }
}

// ---- Search -------------------------------------------------------------------------

TEST(AsnSearch, FindOidByDepth) {
  // SEQUENCE { OID 2.5.29.17, OCTET STRING "ab", SEQUENCE { OID 2.5.29.19, BOOLEAN }, OID 2.5.29.15 }
  Tree tree;
  ASSERT_TRUE(tree.Parse(Bytes("30 18 06 03 55 1D 11 04 02 61 62 30 08 06 03 55 1D 13 01 01 FF 06 03 55 1D 0F")));
  Asn *outer = tree.At({0});
  Asn *found = nullptr;
  EXPECT_TRUE(Asn_FindOid(outer, "2.5.29.17", 1, &found));
  EXPECT_EQ(found, tree.At({0, 1}));
  // A grandchild is beyond depth 1 but within depth 2 and -1.
  EXPECT_FALSE(Asn_FindOid(outer, "2.5.29.19", 1, &found));
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(Asn_FindOid(outer, "2.5.29.19", 2, &found));
  EXPECT_EQ(found, tree.At({0, 2, 1}));
  EXPECT_TRUE(Asn_FindOid(tree.root(), "2.5.29.19", -1, &found));
  EXPECT_EQ(found, tree.At({0, 2, 1}));
  // The last child names nothing.
  EXPECT_FALSE(Asn_FindOid(outer, "2.5.29.15", 1, &found));
  EXPECT_FALSE(Asn_FindOid(outer, "2.5.29.1", -1, &found));
  EXPECT_FALSE(Asn_FindOid(nullptr, "2.5.29.17", -1, &found));
  // The node itself: true, and the caller picks the sibling.
  EXPECT_TRUE(Asn_FindOid(tree.At({0, 0}), "2.5.29.17", 0, &found));
  EXPECT_EQ(found, nullptr);
}

// ---- Writers ------------------------------------------------------------------------

TEST(AsnWriters, LengthByteCount) {
  EXPECT_EQ(Asn_GetLengthByteCount(0), 1);
  EXPECT_EQ(Asn_GetLengthByteCount(255), 1);
  EXPECT_EQ(Asn_GetLengthByteCount(256), 2);
  EXPECT_EQ(Asn_GetLengthByteCount(65535), 2);
  EXPECT_EQ(Asn_GetLengthByteCount(65536), 3);
  EXPECT_EQ(Asn_GetLengthByteCount(0x1000000), 4);
}

TEST(AsnWriters, SequenceAppends) {
  uint8_t buffer[400] = {};
  int32_t length = 0;
  const std::string one = Bytes("02 01 05");
  const auto *one_bytes = reinterpret_cast<const uint8_t *>(one.data());
  ASSERT_TRUE(Asn_EncodeSequence(nullptr, buffer, sizeof(buffer), one_bytes, 3, &length));
  EXPECT_EQ(Hex_Encode(buffer, static_cast<size_t>(length)), "3003020105");
  Tree tree;
  ASSERT_TRUE(Asn_EncodeSequence(tree.root(), buffer, sizeof(buffer), one_bytes, 3, &length));
  EXPECT_EQ(Hex_Encode(buffer, static_cast<size_t>(length)), "3006020105020105");
  int32_t count = 0;
  Asn_GetChildCount(tree.At({0}), &count);
  EXPECT_EQ(count, 2);
  // Growing past 127 bytes of content moves the content behind a long header.
  std::string big = "\x04\x7e" + std::string(126, 'z');
  ASSERT_TRUE(Asn_EncodeSequence(nullptr, buffer, sizeof(buffer),
                                 reinterpret_cast<const uint8_t *>(big.data()),
                                 static_cast<int32_t>(big.size()), &length));
  EXPECT_EQ(length, 3 + 6 + 128);
  EXPECT_EQ(Hex_Encode(buffer, 9), "308186020105020105");
  // Refusals: an element that does not fit its size, a buffer that is no
  // SEQUENCE, a result that does not fit.
  EXPECT_FALSE(Asn_EncodeSequence(nullptr, buffer, sizeof(buffer), one_bytes, 2, &length));
  uint8_t not_sequence[8] = {0x31, 0x00};
  EXPECT_FALSE(Asn_EncodeSequence(nullptr, not_sequence, sizeof(not_sequence), one_bytes, 3, &length));
  uint8_t tight[4] = {};
  EXPECT_FALSE(Asn_EncodeSequence(nullptr, tight, sizeof(tight), one_bytes, 3, &length));
  EXPECT_EQ(length, 0);
}

TEST(AsnWriters, IntegerEncodings) {
  struct {
    std::string magnitude; // hex
    std::string header;    // hex of what precedes the magnitude
  } cases[] = {
      {"", "020100"},                               // zero is one zero byte
      {"05", "0201"},
      {"80", "020200"},                             // a sign byte keeps it positive
      {"7f", "0201"},
      {"7a" + std::string(64, '1'), "0221"},        // 33 bytes
      {"ff" + std::string(64, '1'), "022200"},
      {"7a" + std::string(398, '2'), "0281c8"},     // 200 bytes
  };
  for (const auto &c : cases) {
    Number number;
    const std::string magnitude = Hex_Decode(c.magnitude);
    BigInt_FromBytes(number.n, reinterpret_cast<const uint8_t *>(magnitude.data()),
                     static_cast<int32_t>(magnitude.size()));
    uint8_t buffer[300];
    Tree tree;
    ASSERT_TRUE(Asn_EncodeInteger(tree.root(), number.n, buffer, sizeof(buffer))) << c.magnitude;
    int32_t length = Asn_GetRawLength(tree.At({0}));
    EXPECT_EQ(Hex_Encode(buffer, static_cast<size_t>(length)), c.header + c.magnitude);
    Number back;
    EXPECT_TRUE(Asn_GetBigInt(tree.At({0}), back.n));
    EXPECT_TRUE(BigInt_Equals(back.n, number.n));
    // One byte short of room fails.
    EXPECT_FALSE(Asn_EncodeInteger(nullptr, number.n, buffer, length - 1)) << c.magnitude;
  }
}

// Two INTEGERs appended to a zeroed buffer are the DER of an ECDSA
// signature; the openssl tool reads both as positive numbers.
TEST(AsnWriters, SignatureSequenceReadsBackInOpenssl) {
  const std::string r = Hex_Decode("C2" + std::string(62, '5'));
  const std::string s = Hex_Decode("01" + std::string(62, 'a'));
  uint8_t buffer[160] = {};
  int32_t length = 0;
  for (const std::string &part : {r, s}) {
    Number number;
    BigInt_FromBytes(number.n, reinterpret_cast<const uint8_t *>(part.data()),
                     static_cast<int32_t>(part.size()));
    uint8_t element[64];
    ASSERT_TRUE(Asn_EncodeInteger(nullptr, number.n, element, sizeof(element)));
    AsnHeader header;
    ASSERT_TRUE(Asn_ReadHeader(element, sizeof(element), 0, &header));
    ASSERT_TRUE(Asn_EncodeSequence(nullptr, buffer, sizeof(buffer), element,
                                   header.header_length + header.length, &length));
  }
  EXPECT_EQ(length, 2 + 2 + 33 + 2 + 32);
  if (!Openssl_Available()) GTEST_SKIP() << "no openssl tool";
  std::string text;
  ASSERT_TRUE(Openssl_Run({"asn1parse", "-inform", "DER"},
                          std::string(reinterpret_cast<char *>(buffer), static_cast<size_t>(length)),
                          &text));
  EXPECT_NE(text.find(":C2555555"), std::string::npos) << text;
  EXPECT_EQ(text.find(":-"), std::string::npos) << text;
}

// ---- The openssl tool and python3-cryptography as oracles -----------------------------

struct Row {
  long offset;
  int depth;
  int header;
  long length;
  bool operator==(const Row &o) const {
    return offset == o.offset && depth == o.depth && header == o.header && length == o.length;
  }
};

std::ostream &operator<<(std::ostream &os, const Row &r) {
  return os << r.offset << ":d=" << r.depth << " hl=" << r.header << " l=" << r.length;
}

// The rows of `openssl asn1parse -i`; an indefinite length becomes the bytes
// up to and including its end-of-contents marker, which is not a row itself.
std::vector<Row> OpensslRows(const std::string &der) {
  std::string text;
  EXPECT_TRUE(Openssl_Run({"asn1parse", "-inform", "DER", "-i"}, der, &text));
  static const std::regex line_re(R"(^\s*(\d+):d=\s*(\d+)\s+hl=\s*(\d+)\s+l=\s*(\d+|inf)\s+(prim|cons):\s*(.*)$)");
  std::vector<Row> rows;
  std::vector<bool> eoc;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, line_re)) continue;
    Row row{std::stol(m[1]), std::stoi(m[2]), std::stoi(m[3]),
            m[4] == "inf" ? -1 : std::stol(m[4])};
    rows.push_back(row);
    eoc.push_back(m[6].str().rfind("EOC", 0) == 0);
  }
  std::vector<Row> result;
  for (size_t n = 0; n < rows.size(); n++) {
    if (eoc[n]) continue;
    Row row = rows[n];
    if (row.length < 0) {
      for (size_t k = n + 1; k < rows.size(); k++) {
        if (eoc[k] && rows[k].depth == row.depth + 1) {
          row.length = rows[k].offset + 2 - (row.offset + row.header);
          break;
        }
      }
    }
    result.push_back(row);
  }
  return result;
}

// Our rows; children of primitive strings (the trial parse) are left out, as
// the openssl tool does not descend into strings.
void CollectRows(Asn *node, const uint8_t *base, int depth, std::vector<Row> *rows) {
  for (Asn *child = Asn_GetChild(node, 0); child != nullptr; child = child->next) {
    rows->push_back(Row{static_cast<long>(child->raw - base), depth,
                        static_cast<int>(child->data - child->raw), child->length});
    if ((child->raw[0] & ASN_CONSTRUCTED) != 0) CollectRows(child, base, depth + 1, rows);
  }
}

void CollectOids(Asn *node, std::set<std::string> *oids) {
  for (Asn *child = Asn_GetChild(node, 0); child != nullptr; child = child->next) {
    if (Asn_GetTag(child) == 0x06) oids->insert(OidText(child));
    CollectOids(child, oids);
  }
}

// Every node lies inside the data and inside its parent.
void CheckInside(Asn *node, const uint8_t *begin, const uint8_t *end) {
  for (Asn *child = Asn_GetChild(node, 0); child != nullptr; child = child->next) {
    ASSERT_GE(child->raw, begin);
    ASSERT_GE(child->length, 0);
    ASSERT_LE(child->data, end);
    ASSERT_LE(child->data + child->length, end);
    CheckInside(child, child->data, child->data + child->length);
  }
}

class AsnOracleTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kvt-asn-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(Openssl_Available());
    Generate();
  }
  static void TearDownTestSuite() { RemoveTree(dir_); }

  static std::string Path(const std::string &name) { return dir_ + "/" + name; }
  static void Run(const std::vector<std::string> &args) {
    std::string out;
    ASSERT_TRUE(Openssl_Run(args, "", &out)) << args[0] << " " << (args.size() > 1 ? args[1] : "");
  }
  static void Keep(const std::string &name, const std::string &file) {
    std::string bytes = ReadTextFile(Path(file));
    ASSERT_FALSE(bytes.empty()) << file;
    documents_[name] = bytes;
  }

  static void Generate() {
    WriteTextFile(Path("message.txt"), "The bytes that the CMS signatures cover.\n");
    WriteTextFile(Path("ext.cnf"),
                  "[req]\ndistinguished_name=dn\n[dn]\n"
                  "[v3]\n"
                  "subjectAltName=DNS:www.example.test,DNS:*.example.test,IP:127.0.0.1,email:a@example.test\n"
                  "extendedKeyUsage=codeSigning,serverAuth,1.3.6.1.4.1.311.10.3.13\n"
                  "keyUsage=critical,digitalSignature,keyCertSign\n"
                  "basicConstraints=critical,CA:TRUE,pathlen:1\n"
                  "certificatePolicies=2.999.1,1.3.6.1.4.1.55555.7\n"
                  "subjectKeyIdentifier=hash\n"
                  "authorityKeyIdentifier=keyid,issuer\n"
                  "[wide]\n"
                  "certificatePolicies=2.25.329800735698586629295641978511506172918,1.2.3.4294967296.5\n");
    Run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", Path("rsa.pem")});
    const char *curves[] = {"P-256", "P-384", "P-521", "secp256k1"};
    for (const char *curve : curves) {
      std::string name = std::string("ec-") + curve + ".pem";
      Run({"genpkey", "-algorithm", "EC", "-pkeyopt", std::string("ec_paramgen_curve:") + curve, "-out", Path(name)});
      Run({"pkey", "-in", Path(name), "-pubout", "-outform", "DER", "-out", Path(name + ".spki")});
      Keep(std::string("spki ") + curve, name + ".spki");
      Run({"ec", "-in", Path(name), "-outform", "DER", "-out", Path(name + ".sec1")});
      Keep(std::string("sec1 ") + curve, name + ".sec1");
    }
    Run({"genpkey", "-algorithm", "ED25519", "-out", Path("ed.pem")});
    Run({"pkey", "-in", Path("ed.pem"), "-pubout", "-outform", "DER", "-out", Path("ed.spki")});
    Keep("spki ed25519", "ed.spki");
    Run({"pkey", "-in", Path("rsa.pem"), "-outform", "DER", "-out", Path("rsa.p8")});
    Keep("pkcs8 rsa", "rsa.p8");
    Run({"rsa", "-in", Path("rsa.pem"), "-outform", "DER", "-traditional", "-out", Path("rsa.p1")});
    Keep("pkcs1 rsa", "rsa.p1");
    Run({"pkey", "-in", Path("rsa.pem"), "-pubout", "-outform", "DER", "-out", Path("rsa.spki")});
    Keep("spki rsa", "rsa.spki");
    // A CA with many extensions, a UTF-8 and multi-valued subject.
    Run({"req", "-x509", "-new", "-key", Path("rsa.pem"), "-utf8", "-multivalue-rdn", "-subj",
         "/C=DE/O=Kavrel Test \xC3\x9C/OU=Unit+serialNumber=42/CN=Test Root \xE2\x82\xAC", "-days", "30",
         "-sha256", "-config", Path("ext.cnf"), "-extensions", "v3",
         "-outform", "DER", "-out", Path("ca.der")});
    Keep("cert ca rsa", "ca.der");
    // Policy arcs wider than 64 bits, which python3-cryptography cannot read.
    Run({"req", "-x509", "-new", "-key", Path("rsa.pem"), "-subj", "/CN=Wide arcs", "-days", "30",
         "-config", Path("ext.cnf"), "-extensions", "wide", "-outform", "DER", "-out", Path("wide.der")});
    Keep("wide cert", "wide.der");
    Run({"x509", "-inform", "DER", "-in", Path("ca.der"), "-out", Path("ca.pem")});
    // A leaf with a P-384 key issued by the CA, SHA-384.
    Run({"req", "-new", "-key", Path("ec-P-384.pem"), "-subj", "/CN=leaf.example.test/O=Leaf",
         "-config", "/dev/null", "-out", Path("leaf.csr")});
    Run({"x509", "-req", "-in", Path("leaf.csr"), "-CA", Path("ca.pem"), "-CAkey", Path("rsa.pem"),
         "-CAcreateserial", "-sha384", "-days", "10", "-extfile", Path("ext.cnf"), "-extensions", "v3",
         "-outform", "DER", "-out", Path("leaf.der")});
    Keep("cert leaf p384", "leaf.der");
    // A P-256 self-signed certificate with an empty subject is no valid
    // request for openssl; an ECDSA-SHA256 one with a plain subject instead.
    Run({"req", "-x509", "-new", "-key", Path("ec-P-256.pem"), "-subj", "/CN=p256", "-days", "5",
         "-config", "/dev/null", "-outform", "DER", "-out", Path("p256.der")});
    Keep("cert p256", "p256.der");
    Run({"x509", "-inform", "DER", "-in", Path("leaf.der"), "-out", Path("leaf.pem")});
    // CMS: definite, indefinite (streamed), attached, without attributes, EC signer.
    const std::string message = Path("message.txt");
    Run({"cms", "-sign", "-binary", "-in", message, "-signer", Path("ca.pem"), "-inkey", Path("rsa.pem"),
         "-outform", "DER", "-out", Path("cms1.der")});
    Keep("cms detached", "cms1.der");
    Run({"cms", "-sign", "-binary", "-in", message, "-signer", Path("ca.pem"), "-inkey", Path("rsa.pem"),
         "-nodetach", "-stream", "-outform", "DER", "-out", Path("cms2.der")});
    Keep("cms streamed", "cms2.der");
    Run({"cms", "-sign", "-binary", "-in", message, "-signer", Path("leaf.pem"), "-inkey",
         Path("ec-P-384.pem"), "-certfile", Path("ca.pem"), "-noattr", "-nodetach", "-outform", "DER",
         "-out", Path("cms3.der")});
    Keep("cms ec noattr", "cms3.der");
  }

  static std::string dir_;
  static std::map<std::string, std::string> documents_;
};

std::string AsnOracleTest::dir_;
std::map<std::string, std::string> AsnOracleTest::documents_;

TEST_F(AsnOracleTest, TreeEqualsOpensslAsn1parse) {
  ASSERT_GE(documents_.size(), 15u);
  for (const auto &[name, der] : documents_) {
    SCOPED_TRACE(name);
    Tree tree;
    ASSERT_TRUE(tree.Parse(der));
    std::vector<Row> ours;
    CollectRows(tree.root(), tree.base(), 0, &ours);
    std::vector<Row> theirs = OpensslRows(der);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs);
  }
}

// What the openssl tool writes in DER reads the same under DER only; the
// streamed CMS, which takes BER's indefinite lengths, is refused.
TEST_F(AsnOracleTest, OpensslDerReadsUnderDerOnly) {
  for (const auto &[name, der] : documents_) {
    SCOPED_TRACE(name);
    Tree strict;
    const bool streamed = name == "cms streamed";
    ASSERT_EQ(strict.ParseDer(der), !streamed);
    if (streamed) continue;
    CheckMinimalHeaders(strict.root());
    Tree tree;
    ASSERT_TRUE(tree.Parse(der));
    std::vector<Row> ours;
    std::vector<Row> before;
    CollectRows(strict.root(), strict.base(), 0, &ours);
    CollectRows(tree.root(), tree.base(), 0, &before);
    EXPECT_EQ(ours, before);
  }
}

// The streamed CMS really holds indefinite lengths, so the comparison above covers them.
TEST_F(AsnOracleTest, StreamedCmsIsIndefinite) {
  const std::string &der = documents_["cms streamed"];
  ASSERT_GE(der.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(der[1]), 0x80);
}

const char kCertificateOids[] = R"(
import sys
from cryptography import x509
from cryptography.hazmat.primitives.serialization import pkcs7
from cryptography.hazmat.primitives.asymmetric import ec
data = sys.stdin.buffer.read()
kind = sys.argv[1]
certs = pkcs7.load_der_pkcs7_certificates(data) if kind == 'cms' else [x509.load_der_x509_certificate(data)]
out = set()
def curve_oid(key):
    for oid, cls in ec._OID_TO_CURVE.items():
        if cls.name == key.curve.name:
            return oid.dotted_string
    raise SystemExit('unknown curve')
for c in certs:
    out.add(c.signature_algorithm_oid.dotted_string)
    for name in (c.subject, c.issuer):
        for attr in name:
            out.add(attr.oid.dotted_string)
    for ext in c.extensions:
        out.add(ext.oid.dotted_string)
        if isinstance(ext.value, x509.ExtendedKeyUsage):
            out.update(u.dotted_string for u in ext.value)
        if isinstance(ext.value, x509.CertificatePolicies):
            out.update(p.policy_identifier.dotted_string for p in ext.value)
    key = c.public_key()
    if isinstance(key, ec.EllipticCurvePublicKey):
        out.add(curve_oid(key))
print('\n'.join(sorted(out)))
)";

TEST_F(AsnOracleTest, OidsEqualPythonCryptography) {
  if (!Python_HasCryptography()) GTEST_SKIP() << "python3-cryptography is not installed";
  int checked = 0;
  for (const auto &[name, der] : documents_) {
    const bool cms = name.rfind("cms", 0) == 0;
    if (!cms && name.rfind("cert ", 0) != 0) continue;
    SCOPED_TRACE(name);
    std::string listing;
    ASSERT_TRUE(Python_Run(kCertificateOids, {cms ? "cms" : "cert"}, der, &listing));
    Tree tree;
    ASSERT_TRUE(tree.Parse(der));
    std::set<std::string> ours;
    CollectOids(tree.root(), &ours);
    std::istringstream in(listing);
    std::string oid;
    while (std::getline(in, oid)) {
      EXPECT_EQ(ours.count(oid), 1u) << oid;
      checked++;
    }
  }
  EXPECT_GT(checked, 30);
}

// Arcs beyond 64 bits, against the policies that `openssl x509 -text` prints.
TEST_F(AsnOracleTest, WideOidArcsEqualOpenssl) {
  const std::string &der = documents_["wide cert"];
  std::string text;
  ASSERT_TRUE(Openssl_Run({"x509", "-inform", "DER", "-noout", "-text"}, der, &text));
  Tree tree;
  ASSERT_TRUE(tree.Parse(der));
  std::set<std::string> ours;
  CollectOids(tree.root(), &ours);
  static const std::regex policy_re(R"(Policy: ([0-9.]+))");
  int policies = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), policy_re), end; it != end; ++it) {
    EXPECT_EQ(ours.count((*it)[1].str()), 1u) << (*it)[1].str();
    policies++;
  }
  EXPECT_EQ(policies, 2);
  EXPECT_EQ(ours.count("2.25.329800735698586629295641978511506172918"), 1u);
}

// ---- Hostile input ------------------------------------------------------------------

TEST_F(AsnOracleTest, EveryTruncationFails) {
  for (const char *name : {"cert ca rsa", "cert leaf p384", "cms detached", "cms streamed"}) {
    const std::string &der = documents_[name];
    ASSERT_FALSE(der.empty()) << name;
    Asn *root = Asn_Create();
    for (size_t cut = 0; cut < der.size(); cut++) {
      // A fresh heap block of exactly the cut size, so ASan sees any read past it.
      uint8_t *copy = static_cast<uint8_t *>(malloc(cut == 0 ? 1 : cut));
      memcpy(copy, der.data(), cut);
      EXPECT_FALSE(Asn_Parse(root, copy, static_cast<int32_t>(cut))) << name << " cut at " << cut;
      EXPECT_FALSE(Asn_ParseDer(root, copy, static_cast<int32_t>(cut))) << name << " cut at " << cut;
      Asn_Clear(root);
      free(copy);
    }
    Asn_Release(&root);
  }
}

TEST_F(AsnOracleTest, RandomByteChangesFailCleanly) {
  std::mt19937 random(19);
  int parsed = 0;
  for (const char *name : {"cert ca rsa", "cms detached", "cms streamed", "spki P-521"}) {
    const std::string &der = documents_[name];
    ASSERT_FALSE(der.empty()) << name;
    for (int round = 0; round < 1500; round++) {
      std::string changed = der;
      int changes = 1 + static_cast<int>(random() % 4);
      for (int n = 0; n < changes; n++) {
        size_t at = random() % changed.size();
        // Length and tag bytes are where the parser is tested hardest.
        changed[at] = (random() % 3 == 0) ? static_cast<char>(0x80 | (random() % 8))
                                          : static_cast<char>(random() & 0xFF);
      }
      uint8_t *copy = static_cast<uint8_t *>(malloc(changed.size()));
      memcpy(copy, changed.data(), changed.size());
      Asn *root = Asn_Create();
      const bool ber = Asn_Parse(root, copy, static_cast<int32_t>(changed.size()));
      if (ber) {
        parsed++;
        CheckInside(root, copy, copy + changed.size());
        std::set<std::string> oids;
        CollectOids(root, &oids);
      }
      Asn_Release(&root);
      // What DER takes, BER takes too, and its headers are all minimal.
      root = Asn_Create();
      if (Asn_ParseDer(root, copy, static_cast<int32_t>(changed.size()))) {
        EXPECT_TRUE(ber);
        CheckInside(root, copy, copy + changed.size());
        CheckMinimalHeaders(root);
      }
      Asn_Release(&root);
      free(copy);
    }
  }
  EXPECT_GT(parsed, 0); // some changes hit content bytes only
}

TEST(AsnHostile, DeepIndefiniteNestingFails) {
  std::string bytes;
  for (int n = 0; n < 100000; n++) bytes += "\x30\x80";
  Tree tree;
  EXPECT_FALSE(tree.Parse(bytes));
  // With all the end markers too.
  bytes += std::string(200000, '\0');
  EXPECT_FALSE(tree.Parse(bytes));
}

TEST(AsnHostile, DeepDefiniteNestingFails) {
  Tree tree;
  EXPECT_FALSE(tree.Parse(Nested(100000, Bytes("05 00"))));
  // Nested OCTET STRINGs: only the trial parse reaches them, and it stops.
  std::string strings = Nested(100000, Bytes("05 00"), 0x04);
  ASSERT_TRUE(tree.Parse(strings));
  int depth = 0;
  for (Asn *node = tree.At({0}); node != nullptr; node = Asn_GetChild(node, 0)) depth++;
  EXPECT_EQ(depth, ASN_MAX_DEPTH);
}

TEST(AsnHostile, EndlessHighTagBytesFail) {
  std::string bytes = "\x1f" + std::string(1000000, '\x81');
  Tree tree;
  EXPECT_FALSE(tree.Parse(bytes));
  EXPECT_FALSE(tree.Parse("\x30\x10" + bytes.substr(0, 16)));
  EXPECT_FALSE(tree.Parse("\x30\x80" + bytes));
}

TEST(AsnHostile, LengthsNearTheLimitsFail) {
  const char *cases[] = {
      "30 84 7F FF FF FF 02 01 05",        // INT32_MAX, past the data
      "30 84 FF FF FF FF 02 01 05",        // above INT32_MAX
      "30 88 00 00 00 00 00 00 00 03 02 01 05", // eight length bytes
      "30 FE 00",                          // 126 length bytes announced
      "30 07 02 84 7F FF FF FF 05",        // a child's length past its parent
      "30 80 02 84 7F FF FF FF 05 00 00",  // the same in an indefinite value
      "30 06 30 80 02 01 05 00",           // an indefinite value cut by its parent
  };
  for (const char *hex : cases) {
    Tree tree;
    EXPECT_FALSE(tree.Parse(Bytes(hex))) << hex;
  }
}

} // namespace
