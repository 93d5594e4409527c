// The JSON reader and writer: trees read from memory, streams, files and
// pieces; errors with their names and positions; bounded nesting and names;
// the writer's exact output and its acceptance by strict outside parsers.
#include "core/json.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/log.h"
#include "core/memstream.h"
#include "core/stream.h"
#include "core/streamview.h"
#include "tests/support/temp_home.h"

extern char **environ;

namespace {

// ---- Helpers -------------------------------------------------------------------------

// The whole tree, exactly: every item as [#][key:]kind(text) with the kind as
// one letter (U N B I F S L D) and bytes outside printable ASCII as \xHH.
void DescribeLevel(Dictionary *level, std::string &out) {
  bool first = true;
  for (DictionaryItem *item = level->first; item != nullptr; item = item->next) {
    if (!first) out += ',';
    first = false;
    if (item->key != nullptr) {
      if (item->flags & DICTIONARY_FLAG_HASH) out += '#';
      out += item->key;
      out += ':';
    }
    int32_t kind = Dictionary_ItemGetKind(level, item);
    out += "UNBIFSLD"[kind];
    if (item->child != nullptr) {
      out += kind == DICTIONARY_KIND_LIST ? '[' : '{';
      DescribeLevel(item->child, out);
      out += kind == DICTIONARY_KIND_LIST ? ']' : '}';
      continue;
    }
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

// A reader with its own attached Dictionary.
class JsonReader {
public:
  JsonReader() : json_(Json_Create()), dict_(Dictionary_Create()) {
    Json_SetDictionary(json_, dict_);
  }
  ~JsonReader() {
    Json_Release(&json_);
    Dictionary_Release(&dict_);
  }
  JsonReader(const JsonReader &) = delete;
  JsonReader &operator=(const JsonReader &) = delete;

  bool Read(const std::string &text) {
    return Json_ReadBuffer(json_, text.data(), static_cast<int32_t>(text.size()));
  }
  std::string Tree() const { return Describe(dict_); }
  int32_t Error() const { return Json_GetError(json_); }
  JSON *json() const { return json_; }
  Dictionary *dict() const { return dict_; }

private:
  JSON *json_;
  Dictionary *dict_;
};

std::string Write(Dictionary *dict, bool compact, bool dot_prefix = true) {
  JSON *json = Json_Create();
  Json_SetDictionary(json, dict);
  Json_SetCompact(json, compact);
  Json_SetWriteDotPrefix(json, dot_prefix);
  int32_t length = 0;
  std::string out;
  if (Json_GetWriteLength(json, &length)) {
    out.resize(static_cast<size_t>(length));
    int32_t written = 0;
    EXPECT_TRUE(Json_WriteBuffer(json, out.data(), length, &written));
    EXPECT_EQ(written, length);
  }
  Json_Release(&json);
  return out;
}

// Reads text and prints the tree again.
std::string Reprint(const std::string &text, bool compact) {
  JsonReader reader;
  EXPECT_TRUE(reader.Read(text)) << text;
  return Write(reader.dict(), compact);
}

// Runs a program with an argument array (no shell); its standard output goes
// to out_path (or nowhere). Returns the exit code, -1 when it did not exit.
int RunProgram(const std::vector<std::string> &args, const std::string &out_path = "/dev/null") {
  std::vector<char *> argv;
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

const char kPython[] = "/usr/bin/python3";
const char kJq[] = "/usr/bin/jq";

// A stream kind that can only be read and sized (no peek, no seek), and that
// counts how far it was read.
struct ReadOnlyStream {
  Stream stream;
  std::string data;
  size_t position;
};

bool ReadOnly_Read(void *self, void *buffer, int32_t length, int32_t *got) {
  auto *s = static_cast<ReadOnlyStream *>(self);
  size_t n = std::min(static_cast<size_t>(length), s->data.size() - s->position);
  std::memcpy(buffer, s->data.data() + s->position, n);
  s->position += n;
  *got = static_cast<int32_t>(n);
  return n > 0;
}

bool ReadOnly_GetSize(void *self, int64_t *size) {
  *size = static_cast<int64_t>(static_cast<ReadOnlyStream *>(self)->data.size());
  return true;
}

const StreamInterface kReadOnlyInterface = {nullptr, nullptr, nullptr, ReadOnly_Read, nullptr,
                                            nullptr, nullptr, nullptr, ReadOnly_GetSize, nullptr,
                                            nullptr};

struct ReadOnly {
  ReadOnlyStream s;
  explicit ReadOnly(std::string text) : s{{nullptr, &kReadOnlyInterface, 0, nullptr}, text, 0} {
    s.stream.self = &s;
  }
  Stream *stream() { return &s.stream; }
};

// A memory stream holding text, positioned at its start.
MemStream *NewMemStream(const std::string &text) {
  MemStream *stream = MemStream_Create();
  MemStream_SetAutoGrow(stream, true);
  int32_t written = 0;
  if (!text.empty())
    MemStream_Append(stream, text.data(), static_cast<int32_t>(text.size()), &written);
  return stream;
}

// A document that uses every kind of value, escapes of every form, raw
// multi-byte text, nesting, empty containers, line breaks and member names
// with backslashes.
const char kFixture[] = R"({
  "name": "Kavrel \"test\"\tdoc",
  "path": "C:\\dir\\file.txt",
  "HKLM\\Software\\X": {"value": 1},
  "unicode": "caf\u00e9 \uD83D\uDE00 raw é ü",
  "control": "\u0001\u001f\u007f",
  "numbers": [0, -0, 12, -3.25, 1e10, 2E-3, 1.5e+2, 100, 1e0],
  "flags": [true, false, null],
  "empty": {}, "none": [],
  "nested": {"a": {"b": [[1, [2, [3]]], {"c": "d"}, ""]}},
  "": "empty key",
  "slash\/": "\/\b\f\n\r"
}
)";

// ---- Reading: trees ------------------------------------------------------------------

TEST(JsonRead, DocumentsBecomeTrees) {
  struct Case {
    const char *text;
    const char *tree;
  } cases[] = {
      {"{}", "D{}"},
      {" [1, 2 ,3] ", "L[F(1),F(2),F(3)]"},
      {"[1 2]", "L[F(1),F(2)]"},              // a missing comma is tolerated
      {"[1,]", "L[F(1)]"},                    // so is a trailing one
      {"[1,,2]", "L[F(1),F(2)]"},
      {R"({"a", "b":2})", "D{a:N(null),b:F(2)}"}, // a member without a value
      {R"({"a":})", "D{}"},
      {"{1:2}", "D{1:F(2)}"},
      {"{+1:2}", "D{+1:F(2)}"},               // a number as a name is a key as written
      {R"({"a":{"b":[true,null,"x",-0.5e+3]}})", "D{a:D{b:L[B(true),N(null),S(x),F(-0.5e+3)]}}"},
      {R"({"a":1,"a":2})", "D{a:F(1),a:F(2)}"}, // duplicates are kept in order
      {R"({"#k":1,".d":2})", "D{#k:F(1),#d:F(2)}"},
      {R"({"":"v"})", "D{:S(v)}"},
      {R"(["\u00e9"])", "L[S(\\xC3\\xA9)]"},
      // A surrogate pair is one character above U+FFFF, stored as 4-byte UTF-8
      // (lone surrogates: see TextThatIsNotUtf8BecomesReplacementCharacters).
      {R"(["\uD83D\uDE00"])", "L[S(\\xF0\\x9F\\x98\\x80)]"},
      {R"(["a\"\\\/\b\f\n\r\t"])", "L[S(a\"\\/\\x08\\x0C\\x0A\\x0D\\x09)]"},
      {"[\"raw\nline\"]", "L[S(raw\\x0Aline)]"},
      // Lenient number forms are stored as the JSON number they denote.
      {"[-0, +1, .5, 1e+5, 00, -00, -.5, +0.25e2, 1e0, 1E05, 0.0e-0]",
       "L[F(-0),F(1),F(0.5),F(1e+5),F(0),F(-0),F(-0.5),F(0.25e2),F(1e0),F(1E05),F(0.0e-0)]"},
      {"[[],{},[[]]]", "L[L[],D{},L[L[]]]"},
      {"\xEF\xBB\xBF[1]", "L[F(1)]"},          // a UTF-8 mark is skipped
      {"[1] trailing garbage", "L[F(1)]"},     // bytes after the document are not read
      {"  \n\t ", ""},                         // white space only: an empty tree
  };
  for (const Case &c : cases) {
    JsonReader reader;
    EXPECT_TRUE(reader.Read(c.text)) << c.text;
    EXPECT_EQ(reader.Error(), 0) << c.text;
    EXPECT_EQ(reader.Tree(), c.tree) << c.text;
    // What was read is what the writer writes back: the tree reads again the same.
    if (c.tree[0] == '\0') continue;
    for (bool compact : {true, false}) {
      std::string written = Write(reader.dict(), compact);
      JsonReader again;
      EXPECT_TRUE(again.Read(written)) << c.text << " -> " << written;
      EXPECT_EQ(again.Tree(), c.tree) << c.text << " -> " << written;
    }
  }
}

TEST(JsonRead, UnwrapOpensTheTopLevelObject) {
  JsonReader reader;
  ASSERT_TRUE(reader.Read("{}"));
  ASSERT_EQ(Dictionary_GetCount(reader.dict()), 1);
  Dictionary *top = Dictionary_Unwrap(reader.dict());
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(Dictionary_GetCount(top), 0);
  ASSERT_TRUE(reader.Read(R"({"url":"https://x/y","n":3})"));
  top = Dictionary_Unwrap(reader.dict());
  ASSERT_NE(top, nullptr);
  const char *url = nullptr;
  ASSERT_TRUE(Dictionary_GetString(top, "url", &url));
  EXPECT_STREQ(url, "https://x/y");
  int32_t n = 0;
  ASSERT_TRUE(Dictionary_GetInt32(top, "n", &n));
  EXPECT_EQ(n, 3);
}

// Keys are the member names themselves: a name holding backslashes is never
// cut at them, however deep it sits.
TEST(JsonRead, MemberNamesWithBackslashesStayWholeKeys) {
  JsonReader reader;
  ASSERT_TRUE(reader.Read(R"({"C:\\dir":1,"HKLM\\Software\\X":{"a\\b":[{"x\\":2}]}})"));
  EXPECT_EQ(reader.Tree(), "D{C:\\dir:F(1),HKLM\\Software\\X:D{a\\b:L[D{x\\:F(2)}]}}");
  Dictionary *top = Dictionary_Unwrap(reader.dict());
  EXPECT_TRUE(Dictionary_HasKey(top, "C:\\dir"));
  EXPECT_TRUE(Dictionary_HasKey(top, "HKLM\\Software\\X"));
}

// Json_ReadString reads the terminating NUL too, so a top-level number ends;
// a raw buffer without it finishes the number at the end of the input.
TEST(JsonRead, TopLevelScalarsFinishAtTheEnd) {
  struct Case {
    const char *text;
    const char *tree;
  } cases[] = {
      {"123", "F(123)"}, {".5", "F(0.5)"},      {"true", "B(true)"}, {"false", "B(false)"},
      {"null", "N(null)"},   {"\"s\"", "S(s)"},     {" 7 ", "F(7)"},     {"0", "F(0)"},
  };
  for (const Case &c : cases) {
    JsonReader reader;
    EXPECT_TRUE(reader.Read(c.text)) << c.text;
    EXPECT_EQ(reader.Tree(), c.tree) << c.text;
    EXPECT_TRUE(Json_ReadString(reader.json(), c.text)) << c.text;
    EXPECT_EQ(reader.Tree(), c.tree) << c.text;
  }
}

TEST(JsonRead, ReadFormatAndResetReuseTheObject) {
  JsonReader reader;
  ASSERT_TRUE(reader.Read("[1,2,3]"));
  auto read_format = [&](const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = Json_ReadFormat(reader.json(), format, args);
    va_end(args);
    return ok;
  };
  ASSERT_TRUE(read_format("{\"%s\":%d,\"t\":\"%js\"}", "k", 42, "a\"b"));
  EXPECT_EQ(reader.Tree(), "D{k:F(42),t:S(a\"b)}");
  Json_Reset(reader.json());
  EXPECT_EQ(reader.Tree(), "");
  EXPECT_EQ(Json_GetError(reader.json()), 0);
}

// ---- Reading: errors -------------------------------------------------------------------

TEST(JsonRead, ErrorsAreNamedAndCarryPositions) {
  struct Case {
    const char *text;
    int32_t code;
    int32_t line, column;
  } cases[] = {
      {R"(["\x"])", JSON_ERROR_STRING, 0, 3},
      {R"(["\u12G4"])", JSON_ERROR_STRING, 0, 7},
      {"[01]", JSON_ERROR_INTEGER, 0, 2},
      {"[1.]", JSON_ERROR_INTEGER, 0, 3},
      {"[1.e5]", JSON_ERROR_INTEGER, 0, 3},
      {"[1e]", JSON_ERROR_INTEGER, 0, 3},
      {"[1.2.3]", JSON_ERROR_INTEGER, 0, 4},
      {"[--1]", JSON_ERROR_INTEGER, 0, 2},
      // No number without a digit, no point inside an exponent.
      {"[-]", JSON_ERROR_INTEGER, 0, 2},
      {"-],{]", JSON_ERROR_INTEGER, 0, 1},
      {"[-.]", JSON_ERROR_INTEGER, 0, 3},
      {"[+.5]", JSON_ERROR_INTEGER, 0, 2},
      {"{\"v\":1e.53}", JSON_ERROR_INTEGER, 0, 7},
      {"[1e5.5]", JSON_ERROR_INTEGER, 0, 4},
      {"-", JSON_ERROR_INTEGER, 0, 1},
      // A bracket closes only its own kind of container.
      {"[1}", JSON_ERROR_FIELD_TYPE, 0, 2},
      {"{\"a\":1]", JSON_ERROR_FIELD_TYPE, 0, 6},
      {"{\"a\":[1}}", JSON_ERROR_FIELD_TYPE, 0, 7},
      // A container where an object expects a member name has no name.
      {"{\"name\":\"en\":{}]", JSON_ERROR_FIELD_TYPE, 0, 13},
      {"{[1]}", JSON_ERROR_FIELD_TYPE, 0, 1},
      {"{\"a\",{}}", JSON_ERROR_FIELD_TYPE, 0, 5},
      {"[tru,1]", JSON_ERROR_BOOLEAN, 0, 6},
      {"[nul1]", JSON_ERROR_NULL, 0, 5},
      {"@", JSON_ERROR_FIELD_TYPE, 0, 0},
      {"[1,\n  @]", JSON_ERROR_FIELD_TYPE, 1, 2},
      // A raw line break in a string counts, wherever it falls.
      {"[\"a\nb\",@]", JSON_ERROR_FIELD_TYPE, 1, 3},
      {"[\"abcdefghij\nklmnopqrstu\",@]", JSON_ERROR_FIELD_TYPE, 1, 13},
      {"[\x01]", JSON_ERROR_FIELD_TYPE, 0, 1},
      {"]", JSON_ERROR_FIELD_TYPE, 0, 0},
      {"[1]]", JSON_ERROR_NONE, 0, 3}, // complete before the extra bracket
      {"\xFF\xFE[1]", JSON_ERROR_FIELD_TYPE, 0, 0},
      {"\xFE\xFF[1]", JSON_ERROR_FIELD_TYPE, 0, 0},
      {"", JSON_ERROR_ZERO_LENGTH, 0, 0},
      // Input that ends inside the document fails, wherever it ends.
      {"[1,2", JSON_ERROR_UNKNOWN_LENGTH, 0, 4},
      {"{\"a\":", JSON_ERROR_UNKNOWN_LENGTH, 0, 5},
      {"{\"a\":[1,{\"b\":\n2}", JSON_ERROR_UNKNOWN_LENGTH, 1, 2},
      {"\"abc", JSON_ERROR_UNKNOWN_LENGTH, 0, 4},
      {"[\"ab\\u00", JSON_ERROR_UNKNOWN_LENGTH, 0, 8},
      {"tru", JSON_ERROR_BOOLEAN, 0, 3},
      {"nul", JSON_ERROR_NULL, 0, 3},
      {"1e", JSON_ERROR_INTEGER, 0, 2},
      {"-1.", JSON_ERROR_INTEGER, 0, 3},
  };
  for (const Case &c : cases) {
    JsonReader reader;
    bool ok = reader.Read(c.text);
    EXPECT_EQ(ok, c.code == JSON_ERROR_NONE) << c.text;
    EXPECT_EQ(reader.Error(), c.code) << c.text;
    int32_t line = -1, column = -1;
    Json_GetPosition(reader.json(), &line, &column, nullptr);
    EXPECT_EQ(line, c.line) << c.text;
    EXPECT_EQ(column, c.column) << c.text;
    // Json_ReadString sees the same errors: its NUL ends nothing that is open.
    if (c.text[0] != '\0' && c.code != JSON_ERROR_INTEGER && c.code != JSON_ERROR_BOOLEAN &&
        c.code != JSON_ERROR_NULL) {
      EXPECT_EQ(Json_ReadString(reader.json(), c.text), c.code == JSON_ERROR_NONE) << c.text;
      EXPECT_EQ(reader.Error(), c.code) << c.text;
    }
  }
}

TEST(JsonRead, AFailureKeepsTheItemsReadBeforeIt) {
  JsonReader reader;
  EXPECT_FALSE(reader.Read("[1,\"two\",@,4]"));
  EXPECT_EQ(reader.Tree(), "L[F(1),S(two)]");
}

TEST(JsonRead, ErrorNames) {
  const char *names[] = {"Unknown", "ZeroLength", "UnknownLength", "Type",
                         "FieldType", "String", "Integer", "Boolean",
                         "Null", "DecodeSignature", "Authenticate", "Build", "TooLarge"};
  for (int32_t code = 0; code < 13; code++) EXPECT_STREQ(Json_GetErrorName(code), names[code]);
  EXPECT_STREQ(Json_GetErrorName(13), "Unknown");
  EXPECT_STREQ(Json_GetErrorName(-1), "Unknown");
  JSON *json = Json_Create();
  EXPECT_TRUE(Json_SetError(json, JSON_ERROR_AUTHENTICATE));
  EXPECT_EQ(Json_GetError(json), JSON_ERROR_AUTHENTICATE);
  Json_Release(&json);
}

// ---- Reading: hostile shapes ---------------------------------------------------------

TEST(JsonRead, NestingIsBounded) {
  for (char open : {'[', '{'}) {
    std::string inner = open == '[' ? "" : "\"k\":";
    auto nested = [&](int levels) {
      std::string text;
      for (int i = 0; i < levels; i++) text += (open == '[' || i == 0) ? std::string(1, open)
                                                                        : inner + open;
      for (int i = 0; i < levels; i++) text += open == '[' ? ']' : '}';
      return text;
    };
    JsonReader reader;
    EXPECT_TRUE(reader.Read(nested(31))) << open;
    EXPECT_FALSE(reader.Read(nested(32))) << open;
    EXPECT_EQ(reader.Error(), JSON_ERROR_FIELD_TYPE);
    // Far deeper input fails the same way, without recursion, at the 32nd
    // opening bracket.
    std::string deep(1, open);
    while (deep.size() < 1000000) deep += inner + open;
    EXPECT_FALSE(reader.Read(deep));
    EXPECT_EQ(reader.Error(), JSON_ERROR_FIELD_TYPE);
    int32_t column = 0;
    Json_GetPosition(reader.json(), nullptr, &column, nullptr);
    EXPECT_EQ(column, 31 * static_cast<int32_t>(inner.size() + 1));
  }
}

// A member name never becomes a cut key: names that do not fit the name
// buffer, or a key of the Dictionary, or that hold a NUL, fail.
TEST(JsonRead, MemberNamesThatDoNotFitFail) {
  struct Case {
    std::string name;
    bool with_dictionary;
    bool ok;
  } cases[] = {
      {std::string(127, 'k'), true, true},
      {std::string(128, 'k'), true, false},
      {"#" + std::string(127, 'k'), true, true},  // the prefix is not part of the key
      {"#" + std::string(128, 'k'), true, false},
      {std::string(318, 'k'), false, true},       // a callback alone sees long names
      {std::string(319, 'k'), false, false},
      {std::string(5000, 'k'), false, false},
      {"a\\u0000b", true, false},
      {"a\\u0000b", false, false},
  };
  for (const Case &c : cases) {
    JsonReader reader;
    if (!c.with_dictionary) Json_SetDictionary(reader.json(), nullptr);
    std::string text = "{\"" + c.name + "\":1}";
    EXPECT_EQ(reader.Read(text), c.ok) << c.name.size() << " " << c.with_dictionary;
    EXPECT_EQ(reader.Error(), c.ok ? JSON_ERROR_NONE : JSON_ERROR_STRING) << c.name.size();
  }
  // A NUL at any place of names of any length, the last of them too.
  for (int length = 1; length <= 20; length++) {
    for (int at = 0; at < length; at++) {
      std::string name(static_cast<size_t>(length), 'k');
      std::string escaped = name.substr(0, static_cast<size_t>(at)) + "\\u0000" +
                            name.substr(static_cast<size_t>(at) + 1);
      std::string raw = name;
      raw[static_cast<size_t>(at)] = '\0';
      for (const std::string &written : {escaped, raw}) {
        JsonReader reader;
        EXPECT_FALSE(reader.Read("{\"" + written + "\":1}")) << length << " " << at;
        EXPECT_EQ(reader.Error(), JSON_ERROR_STRING) << length << " " << at;
      }
    }
  }
  // The same holds for a name read through a comma (an item without value).
  JsonReader reader;
  EXPECT_FALSE(reader.Read("{\"" + std::string(400, 'n') + "\",\"b\":2}"));
  EXPECT_EQ(reader.Error(), JSON_ERROR_STRING);
  // A long string value is fine.
  EXPECT_TRUE(reader.Read("[\"" + std::string(100000, 'v') + "\"]"));
}

// Mutations of a valid document at every position: the reader either reads
// or names an error, never crashes, and a successful read gives a tree that
// the writer prints.
TEST(JsonRead, MutatedInputNeverCrashes) {
  const std::string base = kFixture;
  const char replacements[] = {'\0', '"', '\\', '{', '}', '[', ']', ',', ':', 'u', 'e', '-',
                               '0',  '9', 't',  'n', ' ', '\xC3', '\xFF'};
  JsonReader reader;
  for (size_t i = 0; i < base.size(); i++) {
    for (char r : replacements) {
      std::string text = base;
      text[i] = r;
      bool ok = reader.Read(text);
      EXPECT_EQ(ok, reader.Error() == JSON_ERROR_NONE) << i;
      if (ok && Dictionary_GetCount(reader.dict()) > 0) {
        int32_t length = 0;
        Json_SetCompact(reader.json(), true);
        EXPECT_TRUE(Json_GetWriteLength(reader.json(), &length));
      }
    }
    reader.Read(base.substr(0, i)); // every prefix too
  }
}

// ---- Node callback ---------------------------------------------------------------------

struct Node {
  std::string path;
  int32_t type;
  std::string text;
  int64_t position;
};

struct NodeLog {
  std::vector<Node> nodes;
  int32_t fail_at = -1; // index of the node to refuse
  int32_t code = 0;
};

bool RecordNode(JSON *, void *user, const char *path, int32_t type, const char *text,
                int32_t length, int64_t stream_position, int32_t node_position, int32_t node_size,
                int32_t *error_code) {
  auto *log = static_cast<NodeLog *>(user);
  EXPECT_EQ(node_position, length);
  EXPECT_EQ(node_size, length);
  log->nodes.push_back({path, type, std::string(text, static_cast<size_t>(length)),
                        stream_position});
  if (static_cast<int32_t>(log->nodes.size()) - 1 == log->fail_at) {
    *error_code = log->code;
    return false;
  }
  return true;
}

std::string NodeList(const NodeLog &log) {
  std::string out;
  for (const Node &n : log.nodes) {
    out += "(" + n.path + "|" + std::to_string(n.type) + "|" + n.text + "@" +
           std::to_string(n.position) + ")";
  }
  return out;
}

TEST(JsonCallback, EveryNodeIsReportedWithItsPath) {
  struct Case {
    const char *text;
    const char *nodes;
  } cases[] = {
      {R"({"a":1})", "(|3|@0)(a|2|1@5)"},
      {R"({"a":{"b":[true]}})", "(|3|@0)(a|3|@5)(a\\b|4|@10)(a\\b\\0|5|true@11)"},
      {"[10,[],20]", "(|4|@0)(0|2|10@1)(1|4|@4)(2|2|20@7)"},
      {R"({"x\\y":2})", "(|3|@0)(x\\y|2|2@8)"},
  };
  for (const Case &c : cases) {
    JsonReader reader;
    NodeLog log;
    Json_SetNodeCallback(reader.json(), &log, RecordNode);
    EXPECT_TRUE(reader.Read(c.text)) << c.text;
    EXPECT_EQ(NodeList(log), c.nodes) << c.text;
  }
}

// Without a Dictionary the callback alone sees the document (large
// documents are consumed without a tree).
TEST(JsonCallback, WorksWithoutADictionary) {
  JSON *json = Json_Create();
  NodeLog log;
  Json_SetNodeCallback(json, &log, RecordNode);
  EXPECT_TRUE(Json_ReadString(json, R"({"files":[{"n":"a"},{"n":"b"}]})"));
  EXPECT_EQ(log.nodes.size(), 6u);
  EXPECT_EQ(log.nodes.back().path, "files\\1\\n");
  EXPECT_EQ(log.nodes.back().text, "b");
  Json_Release(&json);
}

TEST(JsonCallback, RefusingANodeStopsWithItsCode) {
  JsonReader reader;
  NodeLog log;
  log.fail_at = 2;
  log.code = JSON_ERROR_DECODE_SIGNATURE;
  Json_SetNodeCallback(reader.json(), &log, RecordNode);
  EXPECT_FALSE(reader.Read("[1,2,3]"));
  EXPECT_EQ(reader.Error(), JSON_ERROR_DECODE_SIGNATURE);
  EXPECT_EQ(reader.Tree(), "L[F(1)]");
}

TEST(JsonCallbackDeathTest, RefusingWithoutACodeAborts) {
  EXPECT_DEATH(
      {
        JSON *json = Json_Create();
        NodeLog log;
        log.fail_at = 0;
        Json_SetNodeCallback(json, &log, RecordNode);
        Json_ReadString(json, "[1]");
      },
      "Assertion failed \\(error_code != 0\\) Error code not set during json parsing");
}

// ---- Pieces ------------------------------------------------------------------------------

struct PieceResult {
  bool ok;
  int32_t error;
  std::string tree;
};

// Feeds text to Json_ReadStreamPart in pieces cut at the given offsets, one
// stream view per piece, as a network end point receives it.
PieceResult ReadInPieces(const std::string &text, const std::vector<size_t> &cuts) {
  JsonReader reader;
  Json_Reset(reader.json());
  StreamView *view = StreamView_Create();
  std::vector<size_t> bounds = cuts;
  bounds.push_back(text.size());
  size_t start = 0;
  bool going = true;
  for (size_t end : bounds) {
    if (!going || end <= start) continue;
    int32_t length = static_cast<int32_t>(end - start);
    // Each piece in a buffer of its own, spoiled and freed once fed: the
    // reader keeps nothing that points into a piece it was given.
    std::string piece = text.substr(start, static_cast<size_t>(length));
    StreamView_SetBuffer(view, piece.data(), length, length);
    int32_t consumed = -1;
    going = Json_ReadStreamPart(reader.json(), StreamView_GetStream(view), &consumed);
    piece.assign(piece.size(), '#');
    if (going) {
      EXPECT_EQ(consumed, length);
    } else {
      EXPECT_LE(consumed, length);
    }
    start = end;
  }
  bool ok = Json_ReadStreamEnd(reader.json());
  StreamView_Release(&view);
  return {ok, reader.Error(), reader.Tree()};
}

// Numbers of 1 to 24 digits, plain and with a fraction or an exponent, with
// each byte that may end them: read whole and cut at every byte, each is
// kept as written.
TEST(JsonPieces, LongNumbersReadTheSameWholeAndCut) {
  struct End {
    const char *text;
    const char *tree;
  } ends[] = {{",7]", ",F(7)]"}, {"]", "]"}, {" 7]", ",F(7)]"}, {"\n,7]", ",F(7)]"}};
  std::string digits;
  for (int length = 1; length <= 24; length++) {
    digits += static_cast<char>('1' + (length * 7) % 9);
    const std::string forms[] = {digits, "-" + digits, digits + ".5" + digits,
                                 digits + "e" + digits.substr(0, 2)};
    for (const std::string &number : forms) {
      for (const End &end : ends) {
        std::string text = "[" + number + end.text;
        std::string expected = "L[F(" + number + ")" + end.tree;
        JsonReader whole;
        ASSERT_TRUE(whole.Read(text)) << text;
        EXPECT_EQ(whole.Tree(), expected) << text;
        for (size_t cut = 1; cut < text.size(); cut++) {
          PieceResult two = ReadInPieces(text, {cut});
          ASSERT_TRUE(two.ok) << text << " " << cut;
          EXPECT_EQ(two.tree, expected) << text << " " << cut;
        }
      }
    }
  }
}

TEST(JsonPieces, ACutAtEveryByteGivesTheSameTree) {
  const std::string text = kFixture;
  JsonReader whole;
  ASSERT_TRUE(whole.Read(text));
  const std::string expected = whole.Tree();
  for (size_t cut = 0; cut <= text.size(); cut++) {
    PieceResult two = ReadInPieces(text, {cut});
    ASSERT_TRUE(two.ok) << cut;
    ASSERT_EQ(two.tree, expected) << cut;
    // Three pieces: the second cut walks a prime stride behind the first.
    size_t second = cut + (cut * 7919) % (text.size() - cut + 1);
    PieceResult three = ReadInPieces(text, {cut, second});
    ASSERT_TRUE(three.ok) << cut << " " << second;
    ASSERT_EQ(three.tree, expected) << cut << " " << second;
  }
  std::vector<size_t> every;
  for (size_t i = 1; i < text.size(); i++) every.push_back(i);
  PieceResult bytes = ReadInPieces(text, every);
  EXPECT_TRUE(bytes.ok);
  EXPECT_EQ(bytes.tree, expected);
}

// Strings and integers that close within a piece are taken whole; cut
// anywhere, byte by byte, the reader reports the same nodes at the same
// stream positions and stops at the same place with the same error.
TEST(JsonPieces, PositionsAndErrorsDoNotDependOnTheCuts) {
  struct Record {
    std::vector<std::string> nodes;
  };
  auto record = [](JSON *, void *user, const char *path, int32_t type, const char *text,
                   int32_t length, int64_t position, int32_t, int32_t, int32_t *) {
    static_cast<Record *>(user)->nodes.push_back(
        std::string(path) + "|" + std::to_string(type) + "|" +
        std::string(text, static_cast<size_t>(length)) + "|" + std::to_string(position));
    return true;
  };
  const std::string documents[] = {
      kFixture,
      "{\"n\": 12345, \"m\":[1,22 ,333\n,4444],\"e\":\"\",\"s\":\"a\\tb\",\"x\":\"\xc3\xa9\xff\"}",
      "{\"a\": 12,\n \"b\": \"xy\",\n \"c\": 3 4}",
      "{\"a\": 17:\"b\"}",
      "[\"open",
      "{\"t\":true,\"f\":false ,\"z\":null\n,\"l\":[true,false,null],\"n\":-0.5e+3,"
      "\"o\":0,\"p\":-12.25,\"q\":1E5,\"r\":00,\"s\":+1,\"u\":.5,\"v\":-0}",
      "[truex, 1]",
      "[1, -, 2]",
      "{\"a\":nul}",
      "[1.5.5]",
      "[0.5e]",
      "[true",
      // Each turn of the number grammar, taken whole or left to the steps.
      "[-]", "[-a]", "[01,1]", "[-01]", "[1.,2]", "[1.e5]", "[1e+]", "[1e+,2]", "[12e3.4]",
      "[1e5e5]", "[-1-1]", "[1+1]", "[0e0,-0.0e-0 ,1E-07\n,2e+0]", "[9007199254740993123.25e-308]",
  };
  for (const std::string &text : documents) {
    SCOPED_TRACE(text);
    struct Way {
      Record record;
      bool ok;
      int32_t error, line, column;
      int64_t position;
      std::string tree;
    } ways[3];
    // Whole, in bytes, and whole without a callback (the tree then takes
    // plain texts straight from the input).
    for (int way = 0; way < 3; way++) {
      JsonReader reader;
      if (way < 2) Json_SetNodeCallback(reader.json(), &ways[way].record, record);
      if (way != 1) {
        ways[way].ok = reader.Read(text);
      } else {
        Json_Reset(reader.json());
        StreamView *view = StreamView_Create();
        for (size_t i = 0; i < text.size(); i++) {
          StreamView_SetBuffer(view, const_cast<char *>(text.data()) + i, 1, 1);
          int32_t consumed = 0;
          if (!Json_ReadStreamPart(reader.json(), StreamView_GetStream(view), &consumed)) break;
        }
        ways[way].ok = Json_ReadStreamEnd(reader.json());
        StreamView_Release(&view);
      }
      ways[way].error = reader.Error();
      Json_GetPosition(reader.json(), &ways[way].line, &ways[way].column, &ways[way].position);
      ways[way].tree = reader.Tree();
    }
    EXPECT_EQ(ways[1].ok, ways[0].ok);
    EXPECT_EQ(ways[1].error, ways[0].error);
    EXPECT_EQ(ways[1].line, ways[0].line);
    EXPECT_EQ(ways[1].column, ways[0].column);
    EXPECT_EQ(ways[1].position, ways[0].position);
    EXPECT_EQ(ways[1].record.nodes, ways[0].record.nodes);
    EXPECT_EQ(ways[1].tree, ways[0].tree);
    EXPECT_EQ(ways[2].ok, ways[0].ok);
    EXPECT_EQ(ways[2].error, ways[0].error);
    EXPECT_EQ(ways[2].position, ways[0].position);
    EXPECT_EQ(ways[2].tree, ways[0].tree);
  }
}

TEST(JsonPieces, StepsKeepTheirContract) {
  JsonReader reader;
  StreamView *view = StreamView_Create();
  Stream *stream = StreamView_GetStream(view);
  int32_t consumed = -1;
  std::string first = "{\"a\":[1,";
  std::string second = "2]} tail";
  StreamView_SetBuffer(view, first.data(), 8, 8);
  // An incomplete document: every byte used, true.
  EXPECT_TRUE(Json_ReadStreamPart(reader.json(), stream, &consumed));
  EXPECT_EQ(consumed, 8);
  // The document completes inside the piece: false without error, the bytes
  // after it unused.
  StreamView_SetBuffer(view, second.data(), 8, 8);
  EXPECT_FALSE(Json_ReadStreamPart(reader.json(), stream, &consumed));
  EXPECT_EQ(consumed, 3);
  EXPECT_EQ(reader.Error(), 0);
  EXPECT_EQ(reader.Tree(), "D{a:L[F(1),F(2)]}");
  // After completion further steps take nothing until a reset.
  EXPECT_FALSE(Json_ReadStreamPart(reader.json(), stream, &consumed));
  EXPECT_EQ(consumed, 0);
  // An empty piece is an error of its own.
  Json_Reset(reader.json());
  StreamView_SetBuffer(view, second.data(), 0, 0);
  EXPECT_FALSE(Json_ReadStreamPart(reader.json(), stream, &consumed));
  EXPECT_EQ(reader.Error(), JSON_ERROR_ZERO_LENGTH);
  // A failing piece stops with its error, and later steps take nothing.
  Json_Reset(reader.json());
  std::string bad = "[1,@,2]";
  StreamView_SetBuffer(view, bad.data(), 7, 7);
  EXPECT_FALSE(Json_ReadStreamPart(reader.json(), stream, &consumed));
  EXPECT_EQ(reader.Error(), JSON_ERROR_FIELD_TYPE);
  EXPECT_FALSE(Json_ReadStreamPart(reader.json(), stream, &consumed));
  StreamView_Release(&view);
}

TEST(JsonPieces, TheEndOfInputFinishesOrFails) {
  struct Case {
    std::vector<std::string> pieces;
    bool ok;
    const char *tree;
  } cases[] = {
      {{"12", "34"}, true, "F(1234)"},
      {{"tr", "ue"}, true, "B(true)"},
      {{"[1,", "2"}, false, "L[F(1)]"},
      {{"\"ab", "c"}, false, ""},
      {{"  ", " "}, true, ""},
  };
  for (const Case &c : cases) {
    std::string text;
    std::vector<size_t> cuts;
    for (const std::string &piece : c.pieces) {
      if (!text.empty()) cuts.push_back(text.size());
      text += piece;
    }
    PieceResult result = ReadInPieces(text, cuts);
    EXPECT_EQ(result.ok, c.ok) << text;
    EXPECT_EQ(result.tree, c.tree) << text;
  }
}

// ---- Streams -------------------------------------------------------------------------------

TEST(JsonStream, ReadsFromAMemoryStreamAndStopsAfterTheDocument) {
  JsonReader reader;
  MemStream *memory = NewMemStream("[1,{\"k\":\"v\"}] and more");
  Stream *stream = MemStream_GetStream(memory);
  EXPECT_TRUE(Json_ReadStream(reader.json(), stream));
  EXPECT_EQ(reader.Tree(), "L[F(1),D{k:S(v)}]");
  int64_t position = 0;
  EXPECT_TRUE(Stream_Tell(stream, &position));
  EXPECT_EQ(position, 13);
  MemStream_Release(&memory);
}

TEST(JsonStream, ReadsFromAStreamWithoutPeek) {
  JsonReader reader;
  ReadOnly source("{\"a\":[true,false]} rest");
  EXPECT_TRUE(Json_ReadStream(reader.json(), source.stream()));
  EXPECT_EQ(reader.Tree(), "D{a:L[B(true),B(false)]}");
  EXPECT_EQ(source.s.position, 18u); // nothing after the closing brace
  ReadOnly cut("{\"a\":[true,");
  EXPECT_FALSE(Json_ReadStream(reader.json(), cut.stream()));
  EXPECT_EQ(reader.Error(), JSON_ERROR_UNKNOWN_LENGTH);
  EXPECT_EQ(Stream_GetLastError(cut.stream()), JSON_ERROR_UNKNOWN_LENGTH);
}

TEST(JsonStream, FailuresAreRecordedOnTheStream) {
  struct Case {
    const char *text;
    size_t length;
    int32_t code;
  } cases[] = {
      {"", 0, JSON_ERROR_ZERO_LENGTH},
      {"\xFF\xFE[\0]\0", 6, JSON_ERROR_FIELD_TYPE},
      {"[1,2", 4, JSON_ERROR_UNKNOWN_LENGTH},
      {"[01]", 4, JSON_ERROR_INTEGER},
  };
  for (const Case &c : cases) {
    for (bool buffered : {false, true}) {
      JsonReader reader;
      MemStream *memory = NewMemStream(std::string(c.text, c.length));
      Stream *stream = MemStream_GetStream(memory);
      bool ok = buffered ? Json_ReadStreamBuffered(reader.json(), stream)
                         : Json_ReadStream(reader.json(), stream);
      EXPECT_FALSE(ok) << c.code << buffered;
      EXPECT_EQ(reader.Error(), c.code) << buffered;
      EXPECT_EQ(Stream_GetLastError(stream), c.code) << buffered;
      MemStream_Release(&memory);
    }
  }
}

TEST(JsonStream, LongDocumentsGiveTheSameTreeThroughEveryPath) {
  // A document much longer than one read buffer.
  std::string text = "[";
  for (int i = 0; i < 3000; i++) text += std::string(i ? "," : "") + "{\"i\":" +
                                         std::to_string(i) + ",\"s\":\"\\u00e9x\"}";
  text += "]";
  JsonReader whole;
  ASSERT_TRUE(whole.Read(text));
  for (bool buffered : {false, true}) {
    JsonReader reader;
    MemStream *memory = NewMemStream("\xEF\xBB\xBF" + text + " tail");
    Stream *stream = MemStream_GetStream(memory);
    EXPECT_TRUE(buffered ? Json_ReadStreamBuffered(reader.json(), stream)
                         : Json_ReadStream(reader.json(), stream));
    EXPECT_EQ(reader.Tree(), whole.Tree());
    int64_t position = 0;
    Stream_Tell(stream, &position);
    if (!buffered) {
      EXPECT_EQ(position, static_cast<int64_t>(text.size() + 3));
    }
    MemStream_Release(&memory);
  }
  ReadOnly slow(text);
  JsonReader reader;
  EXPECT_TRUE(Json_ReadStream(reader.json(), slow.stream()));
  EXPECT_EQ(reader.Tree(), whole.Tree());
}

// ---- Files -----------------------------------------------------------------------------------

TEST(JsonFile, ReadsAndWritesFiles) {
  TempHome home;
  std::string path = home.Join("doc.json");
  ASSERT_TRUE(WriteTextFile(path, kFixture));
  JsonReader reader;
  ASSERT_TRUE(Json_ReadFile(reader.json(), path.c_str()));
  JsonReader memory;
  ASSERT_TRUE(memory.Read(kFixture));
  EXPECT_EQ(reader.Tree(), memory.Tree());

  // Writing over a longer file leaves only the new document.
  std::string out = home.Join("out.json");
  ASSERT_TRUE(WriteTextFile(out, std::string(20000, 'x')));
  ASSERT_TRUE(Json_WriteFile(reader.json(), out.c_str()));
  EXPECT_EQ(ReadTextFile(out), Write(reader.dict(), true));
  JsonReader again;
  ASSERT_TRUE(Json_ReadFile(again.json(), out.c_str()));
  EXPECT_EQ(again.Tree(), memory.Tree());
}

TEST(JsonFile, EdgeFiles) {
  TempHome home;
  struct Case {
    const char *content;
    bool ok;
    int32_t code;
    const char *tree;
  } cases[] = {
      {"123", true, 0, "F(123)"}, // a top-level number ends with the file
      {"", false, JSON_ERROR_ZERO_LENGTH, ""},
      {"\xEF\xBB\xBF", true, 0, ""},
      {"\xFF\xFE{}", false, JSON_ERROR_FIELD_TYPE, ""},
      {"{\"a\":[1,2", false, JSON_ERROR_UNKNOWN_LENGTH, "D{a:L[F(1)]}"},
  };
  std::string path = home.Join("edge.json");
  for (const Case &c : cases) {
    ASSERT_TRUE(WriteTextFile(path, c.content));
    JsonReader reader;
    EXPECT_EQ(Json_ReadFile(reader.json(), path.c_str()), c.ok) << c.content;
    EXPECT_EQ(reader.Error(), c.code) << c.content;
    EXPECT_EQ(reader.Tree(), c.tree) << c.content;
  }
  JsonReader reader;
  EXPECT_FALSE(Json_ReadFile(reader.json(), home.Join("missing.json").c_str()));
  EXPECT_FALSE(Json_WriteFile(reader.json(), home.Join("no/such/dir/x.json").c_str()));
}

// ---- Writer -----------------------------------------------------------------------------------

TEST(JsonWrite, CompactAndIndentedOutput) {
  const char *text = R"({"a":1,"b":[true,null],"c":{}})";
  EXPECT_EQ(Reprint(text, true), text);
  EXPECT_EQ(Reprint(text, false),
            "{\n"
            "    \"a\": 1,\n"
            "    \"b\": [\n"
            "        true,\n"
            "        null\n"
            "    ],\n"
            "    \"c\": {\n"
            "    }\n"
            "}\n");
  EXPECT_EQ(Reprint("{}", true), "{}");
  EXPECT_EQ(Reprint("{}", false), "{\n}\n");
  EXPECT_EQ(Reprint("[[],{\"x\":[]}]", true), "[[],{\"x\":[]}]");
}

TEST(JsonWrite, StringsAreEscaped) {
  struct Case {
    const char *in;  // a JSON string literal as read
    const char *out; // as written
  } cases[] = {
      {R"("q\"t\tU\u00e9")", R"("q\"t\tU\u00E9")"},
      {R"("\\ \/ \b\f\n\r")", R"("\\ / \b\f\n\r")"},
      {R"("\u0001\u001f\u0000 \u007f")", "\"\\u0001\\u001F\\u0000 \x7F\""},
      {"\"raw \x01 ctrl\"", R"("raw \u0001 ctrl")"},
      {"\"\xF0\x9F\x98\x80\"", R"("\uD83D\uDE00")"}, // above U+FFFF: a surrogate pair
      {R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},   // and back the same
      {"\"\xE2\x82\xAC\"", R"("\u20AC")"},
  };
  for (const Case &c : cases) EXPECT_EQ(Reprint(c.in, true), c.out) << c.in;
}

// The reader's lenient forms and items of any kind are written as JSON.
TEST(JsonWrite, EveryItemPrintsAsJson) {
  EXPECT_EQ(Reprint("[-0,+1,.5,00,1e0,-2.5E+3]", true), "[-0,1,0.5,0,1e0,-2.5E+3]");
  EXPECT_EQ(Reprint(R"({"a","b":2})", true), R"({"a":null,"b":2})");

  Dictionary *root = Dictionary_Create();
  Dictionary *top = nullptr;
  Dictionary_AddDictionary(root, nullptr, &top, nullptr);
  Dictionary_AddInt64(top, "i", -42, nullptr);
  Dictionary_AddBoolean(top, "b", false, nullptr);
  Dictionary_AddNull(top, "n", nullptr);
  Dictionary_AddString(top, "#secret", "s", nullptr);
  Dictionary_AddString(top, nullptr, "unnamed", nullptr); // gets the empty name
  Dictionary *list = nullptr;
  Dictionary_AddList(top, "l", &list, nullptr);
  Dictionary_AddString(list, "dropped", "x", nullptr);   // no keys inside a list
  DictionaryItem *odd = nullptr;
  Dictionary_AddItem(top, "odd", &odd);
  Dictionary_ItemSetKind(top, odd, DICTIONARY_KIND_FLOAT64);
  Dictionary_ItemSetValue(top, odd, "1,\"x\":2", 7); // never injected as it stands
  DictionaryItem *loose = nullptr;
  Dictionary_AddItem(top, "loose", &loose);
  Dictionary_ItemSetKind(top, loose, DICTIONARY_KIND_FLOAT64);
  Dictionary_ItemSetValue(top, loose, "+.5", 3); // written as the value it denotes
  EXPECT_EQ(Write(root, true), R"({"i":-42,"b":false,"n":null,".secret":"s","":"unnamed",)"
                               R"("l":["x"],"odd":null,"loose":0.5})");
  EXPECT_EQ(Write(root, true, false), R"({"i":-42,"b":false,"n":null,"secret":"s","":"unnamed",)"
                                      R"("l":["x"],"odd":null,"loose":0.5})");
  Dictionary_Release(&root);
}

TEST(JsonWrite, BuffersLengthsAndStreams) {
  JsonReader reader;
  ASSERT_TRUE(reader.Read(R"({"k":"v","n":[1,2,3]})"));
  const std::string expected = R"({"k":"v","n":[1,2,3]})";
  int32_t length = 0;
  ASSERT_TRUE(Json_GetWriteLength(reader.json(), &length));
  EXPECT_EQ(length, static_cast<int32_t>(expected.size()));
  std::string small(10, '\0');
  int32_t written = -1;
  EXPECT_FALSE(Json_WriteBuffer(reader.json(), small.data(), 10, &written));
  EXPECT_EQ(written, 10);
  EXPECT_EQ(small, expected.substr(0, 10));

  MemStream *memory = NewMemStream("");
  ASSERT_TRUE(Json_WriteStream(reader.json(), MemStream_GetStream(memory)));
  EXPECT_EQ(MemStream_GetLength(memory), length);
  std::string out(static_cast<size_t>(length), '\0');
  int32_t got = 0;
  MemStream_PeekAt(memory, 0, out.data(), length, &got);
  EXPECT_EQ(out, expected);
  MemStream_Release(&memory);

  // A view too small for the output: the write fails.
  std::string view_block(5, '\0');
  StreamView *view = StreamView_Create();
  StreamView_SetBuffer(view, view_block.data(), 0, 5);
  EXPECT_FALSE(Json_WriteStream(reader.json(), StreamView_GetStream(view)));
  StreamView_Release(&view);

  // Nothing to print.
  Json_Reset(reader.json());
  EXPECT_FALSE(Json_GetWriteLength(reader.json(), &length));
  Json_SetDictionary(reader.json(), nullptr);
  EXPECT_FALSE(Json_WriteBuffer(reader.json(), small.data(), 10, &written));
}

TEST(JsonWrite, DeepTreesPrintWithoutRecursion) {
  Dictionary *root = Dictionary_Create();
  Dictionary *level = root;
  const int kDepth = 5000;
  for (int i = 0; i < kDepth; i++) Dictionary_AddList(level, nullptr, &level, nullptr);
  std::string out = Write(root, true);
  EXPECT_EQ(out, std::string(kDepth, '[') + std::string(kDepth, ']'));
  Dictionary_Release(&root);
}

TEST(JsonWrite, ReadWriteReadKeepsTheTree) {
  for (bool compact : {true, false}) {
    JsonReader first;
    ASSERT_TRUE(first.Read(kFixture));
    std::string printed = Write(first.dict(), compact);
    JsonReader second;
    ASSERT_TRUE(second.Read(printed)) << printed;
    // The tree differs only where escapes above U+FFFF travel as pairs.
    EXPECT_EQ(Write(second.dict(), compact), printed);
  }
}

// ---- Strict outside parsers ---------------------------------------------------------------

// The printed fixture parses in strict peers, and the Python reading of our
// output equals the Python reading of the original document.
TEST(JsonPeer, StrictParsersAcceptTheOutput) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
  TempHome home;
  std::string original = home.Join("original.json");
  ASSERT_TRUE(WriteTextFile(original, kFixture));
  JsonReader reader;
  ASSERT_TRUE(reader.Read(kFixture));
  const char kCompare[] =
      "import json, sys\n"
      "a = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "b = json.load(open(sys.argv[2], encoding='utf-8'))\n"
      "sys.exit(0 if a == b else 3)\n";
  for (bool compact : {true, false}) {
    std::string out = home.Join(compact ? "compact.json" : "indented.json");
    Json_SetCompact(reader.json(), compact);
    ASSERT_TRUE(Json_WriteFile(reader.json(), out.c_str()));
    EXPECT_EQ(RunProgram({kPython, "-m", "json.tool", out}), 0) << ReadTextFile(out);
    EXPECT_EQ(RunProgram({kPython, "-c", kCompare, original, out}), 0) << ReadTextFile(out);
    if (access(kJq, X_OK) == 0) {
      EXPECT_EQ(RunProgram({kJq, ".", out}), 0);
    }
  }
  // Every control byte, as read from escapes, comes out as JSON.
  std::string controls = "[\"";
  for (int c = 0; c < 0x20; c++) {
    char escape[8];
    std::snprintf(escape, sizeof(escape), "\\u%04x", c);
    controls += escape;
  }
  controls += "\"]";
  std::string out = home.Join("controls.json");
  ASSERT_TRUE(WriteTextFile(out, Reprint(controls, true)));
  EXPECT_EQ(RunProgram({kPython, "-m", "json.tool", out}), 0) << ReadTextFile(out);
  std::string expected = home.Join("controls-expected.json");
  ASSERT_TRUE(WriteTextFile(expected, controls));
  EXPECT_EQ(RunProgram({kPython, "-c", kCompare, expected, out}), 0) << ReadTextFile(out);
}

// ---- Text that is not UTF-8, and the root ------------------------------------------------------

// Runs a Python script with arguments; its exit code.
int RunPython(const std::string &script, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {kPython, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// Byte sequences that are not UTF-8 (overlong forms, surrogates, values above
// U+10FFFF, 5- and 6-byte leads, cut sequences, stray bytes) are written as
// one U+FFFD per maximal ill-formed part, never as the escape of another
// character; characters above U+FFFF become a surrogate pair, never a cut unit.
struct Utf8Case {
  const char *text; // a String item's bytes
  const char *json; // as written
};
const Utf8Case kUtf8Cases[] = {
    {"\xC0\xAE\xC0\xAE/etc", R"("\uFFFD\uFFFD\uFFFD\uFFFD/etc")"},
    {"\xC1\xBF", R"("\uFFFD\uFFFD")"},
    {"\xE0\x80\xAF", R"("\uFFFD\uFFFD\uFFFD")"},
    {"\xE0\x9F\xBF", R"("\uFFFD\uFFFD\uFFFD")"},
    {"\xED\xA0\x80", R"("\uFFFD\uFFFD\uFFFD")"},
    {"\xED\xBF\xBF", R"("\uFFFD\uFFFD\uFFFD")"},
    {"\xF0\x80\x80\xAF", R"("\uFFFD\uFFFD\uFFFD\uFFFD")"},
    {"\xF0\x8F\xBF\xBF", R"("\uFFFD\uFFFD\uFFFD\uFFFD")"},
    {"\xF4\x90\x80\x80", R"("\uFFFD\uFFFD\uFFFD\uFFFD")"},
    {"\xF8\x88\x80\x80\x80", R"("\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD")"},
    {"\xFC\x84\x80\x80\x80\x80", R"("\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD")"},
    {"a\xE2\x82", R"("a\uFFFD")"},
    {"\xE2\x82x", R"("\uFFFDx")"},
    {"\xF0\x9F\x98x", R"("\uFFFDx")"},
    {"\xFF\xFE", R"("\uFFFD\uFFFD")"},
    {"\x80", R"("\uFFFD")"},
    {"\xC2\x80\xDF\xBF", R"("\u0080\u07FF")"},
    {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", R"("\u0800\uD7FF\uE000\uFFFF")"},
    {"\xF0\x90\x80\x80", R"("\uD800\uDC00")"},
    {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
    {"\xF4\x8F\xBF\xBF", R"("\uDBFF\uDFFF")"},
};

TEST(JsonWrite, TextThatIsNotUtf8BecomesReplacementCharacters) {
  for (const Utf8Case &c : kUtf8Cases) {
    Dictionary *root = Dictionary_Create();
    Dictionary_AddString(root, nullptr, c.text, nullptr);
    std::string out = Write(root, true);
    EXPECT_EQ(out, c.json) << out;
    // A member name is written the same way.
    Dictionary_Clear(root);
    Dictionary *top = nullptr;
    Dictionary_AddDictionary(root, nullptr, &top, nullptr);
    Dictionary_AddNull(top, c.text, nullptr);
    EXPECT_EQ(Write(root, true), "{" + std::string(c.json) + ":null}");
    Dictionary_Release(&root);
  }
}

// The reader keeps text UTF-8 too: raw bytes that are not UTF-8 and escapes
// of lone surrogates become U+FFFD, so that what it read prints and reads
// back the same.
TEST(JsonRead, TextThatIsNotUtf8BecomesReplacementCharacters) {
  const std::string kFffd = "\\xEF\\xBF\\xBD";
  for (const Utf8Case &c : kUtf8Cases) {
    JsonReader raw;
    ASSERT_TRUE(raw.Read("[\"" + std::string(c.text) + "\"]")) << c.json;
    JsonReader escaped;
    ASSERT_TRUE(escaped.Read("[" + std::string(c.json) + "]")) << c.json;
    EXPECT_EQ(raw.Tree(), escaped.Tree()) << c.json;
    // Names too.
    ASSERT_TRUE(raw.Read("{\"" + std::string(c.text) + "\":1}")) << c.json;
    ASSERT_TRUE(escaped.Read("{" + std::string(c.json) + ":1}")) << c.json;
    EXPECT_EQ(raw.Tree(), escaped.Tree()) << c.json;
  }
  // One byte that is not UTF-8 at any place of texts of any length, the
  // last byte too.
  for (int length = 1; length <= 20; length++) {
    for (int at = 0; at < length; at++) {
      std::string text(static_cast<size_t>(length), 'a');
      text[static_cast<size_t>(at)] = '\x80';
      std::string tree = text.substr(0, static_cast<size_t>(at)) + kFffd +
                         text.substr(static_cast<size_t>(at) + 1);
      JsonReader reader;
      ASSERT_TRUE(reader.Read("[\"" + text + "\"]")) << length << " " << at;
      EXPECT_EQ(reader.Tree(), "L[S(" + tree + ")]") << length << " " << at;
    }
  }
  struct Case {
    const char *text;
    std::string tree;
  } cases[] = {
      {R"(["\uD83Dx"])", "L[S(" + kFffd + "x)]"},
      {R"(["\uD83D"])", "L[S(" + kFffd + ")]"},
      {R"(["\uDE00\uD83D"])", "L[S(" + kFffd + kFffd + ")]"},
      {R"(["\uD83D\n"])", "L[S(" + kFffd + "\\x0A)]"},
      {R"(["\uD83D\uD83D\uDE00"])", "L[S(" + kFffd + "\\xF0\\x9F\\x98\\x80)]"},
      {R"(["\uD83D\u0041"])", "L[S(" + kFffd + "A)]"},
      {"[\"\\uD83D\xED\xB8\x80\"]", "L[S(" + kFffd + kFffd + kFffd + kFffd + ")]"},
      {"{\"\xC0\":\"\\uDFFF\"}", "D{\xEF\xBF\xBD:S(" + kFffd + ")}"},
  };
  for (const Case &c : cases) {
    JsonReader reader;
    EXPECT_TRUE(reader.Read(c.text)) << c.text;
    EXPECT_EQ(reader.Tree(), c.tree) << c.text;
  }
}

// Python decodes the same bytes with replacement to the same text that it
// reads from our output: the oracle for the table above.
TEST(JsonPeer, ReplacementFollowsThePythonDecoder) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
  TempHome home;
  std::vector<std::string> args;
  int index = 0;
  for (const Utf8Case &c : kUtf8Cases) {
    std::string raw = home.Join("raw" + std::to_string(index));
    std::string out = home.Join("out" + std::to_string(index++));
    ASSERT_TRUE(WriteTextFile(raw, c.text));
    Dictionary *root = Dictionary_Create();
    Dictionary_AddString(root, nullptr, c.text, nullptr);
    ASSERT_TRUE(WriteTextFile(out, Write(root, true)));
    Dictionary_Release(&root);
    args.push_back(raw);
    args.push_back(out);
  }
  const char kScript[] =
      "import json, sys\n"
      "a = sys.argv[1:]\n"
      "for raw, out in zip(a[0::2], a[1::2]):\n"
      "    want = open(raw, 'rb').read().decode('utf-8', 'replace')\n"
      "    got = json.load(open(out, encoding='utf-8'))\n"
      "    if want != got: print(raw, ascii(want), ascii(got)); sys.exit(3)\n";
  EXPECT_EQ(RunPython(kScript, args), 0);
}

// The root holds at most one value: nothing before it, and nothing after it
// is read.
TEST(JsonRead, TheRootHoldsOneValue) {
  struct Case {
    const char *text;
    bool ok;
    const char *tree;
  } cases[] = {
      {",3", false, ""},
      {" , [1]", false, ""},
      {",", false, ""},
      {"3,4", true, "F(3)"},
      {"[1],[2]", true, "L[F(1)]"},
      {"{}{}", true, "D{}"},
      {"\"a\" \"b\"", true, "S(a)"},
      {"null,", true, "N(null)"},
  };
  for (const Case &c : cases) {
    JsonReader reader;
    EXPECT_EQ(reader.Read(c.text), c.ok) << c.text;
    EXPECT_EQ(reader.Error(), c.ok ? JSON_ERROR_NONE : JSON_ERROR_FIELD_TYPE) << c.text;
    EXPECT_EQ(reader.Tree(), c.tree) << c.text;
    EXPECT_EQ(Json_ReadString(reader.json(), c.text), c.ok) << c.text;
    EXPECT_EQ(reader.Tree(), c.tree) << c.text;
  }
}

// Whatever the root holds, the writer prints one JSON value: a root of one
// unnamed item prints as that value, any other root as one object.
TEST(JsonWrite, EveryRootPrintsAsOneValue) {
  struct Case {
    void (*build)(Dictionary *root);
    const char *json;
  } cases[] = {
      {[](Dictionary *r) { Dictionary_AddString(r, nullptr, "s", nullptr); }, R"("s")"},
      {[](Dictionary *r) {
         Dictionary_AddNull(r, nullptr, nullptr);
         Dictionary_AddInt64(r, nullptr, 3, nullptr);
       },
       R"({"":null,"":3})"},
      {[](Dictionary *r) {
         Dictionary_AddString(r, "n", "one", nullptr);
         Dictionary_AddInt64(r, "i", 2, nullptr);
       },
       R"({"n":"one","i":2})"},
      {[](Dictionary *r) { Dictionary_AddBoolean(r, "b", true, nullptr); }, R"({"b":true})"},
      {[](Dictionary *r) {
         Dictionary *l = nullptr;
         Dictionary_AddList(r, "l", &l, nullptr);
         Dictionary_AddString(r, nullptr, "x", nullptr);
       },
       R"({"l":[],"":"x"})"},
  };
  TempHome home;
  for (const Case &c : cases) {
    Dictionary *root = Dictionary_Create();
    c.build(root);
    for (bool compact : {true, false}) {
      std::string out = Write(root, compact);
      if (compact) {
        EXPECT_EQ(out, c.json);
      }
      JsonReader reader;
      EXPECT_TRUE(reader.Read(out)) << out;
      if (access(kPython, X_OK) == 0) {
        std::string path = home.Join("root.json");
        ASSERT_TRUE(WriteTextFile(path, out));
        EXPECT_EQ(RunProgram({kPython, "-m", "json.tool", path}), 0) << out;
      }
    }
    Dictionary_Release(&root);
  }
}

// ---- Round trips of generated trees ------------------------------------------------------------

// A small deterministic generator (the same trees on every run).
struct Rng {
  uint64_t state;
  uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
};

void AppendUtf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// UTF-8 text of every kind of character: the escaped ones, controls, NUL
// (values only), and characters of 2, 3 and 4 bytes.
std::string RandomText(Rng &rng, int max_length, bool nul) {
  std::string out;
  int length = static_cast<int>(rng.Below(static_cast<uint32_t>(max_length) + 1));
  for (int i = 0; i < length; i++) {
    switch (rng.Below(8)) {
      case 0: out += "\"\\/\b\f\n\r\t"[rng.Below(8)]; break;
      case 1: {
        char c = static_cast<char>(rng.Below(0x20));
        if (c == 0 && !nul) c = 1;
        out += c;
        break;
      }
      case 2: AppendUtf8(out, 0x80 + rng.Below(0x800 - 0x80)); break;
      case 3: {
        uint32_t cp = 0x800 + rng.Below(0x10000 - 0x800);
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        AppendUtf8(out, cp);
        break;
      }
      case 4: AppendUtf8(out, 0x10000 + rng.Below(0x110000 - 0x10000)); break;
      default: out += static_cast<char>(0x20 + rng.Below(0x5F)); break;
    }
  }
  return out;
}

std::string RandomNumber(Rng &rng) {
  std::string out;
  if (rng.Below(3) == 0) out += '-';
  if (rng.Below(4) == 0) {
    out += '0';
  } else {
    out += static_cast<char>('1' + rng.Below(9));
    for (uint32_t n = rng.Below(6); n > 0; n--) out += static_cast<char>('0' + rng.Below(10));
  }
  if (rng.Below(3) == 0) {
    out += '.';
    for (uint32_t n = 1 + rng.Below(4); n > 0; n--) out += static_cast<char>('0' + rng.Below(10));
  }
  if (rng.Below(4) == 0) {
    out += "eE"[rng.Below(2)];
    if (rng.Below(2) == 0) out += "+-"[rng.Below(2)];
    for (uint32_t n = 1 + rng.Below(3); n > 0; n--) out += static_cast<char>('0' + rng.Below(10));
  }
  return out;
}

// Fills a level with items of every kind; keys (in objects) may start with
// the hash prefixes.
void FillRandom(Rng &rng, Dictionary *level, bool keyed, int depth) {
  uint32_t count = rng.Below(depth == 0 ? 6 : 4);
  for (uint32_t i = 0; i < count; i++) {
    std::string key;
    if (keyed) {
      key = RandomText(rng, 6, false);
      if (rng.Below(5) == 0) key = std::string(1, "#."[rng.Below(2)]) + key;
    }
    DictionaryItem *item = nullptr;
    Dictionary_AddItem(level, keyed ? key.c_str() : nullptr, &item);
    uint32_t kind = rng.Below(depth >= 6 ? 5 : 7);
    switch (kind) {
      case 0: {
        std::string text = RandomText(rng, 12, true);
        Dictionary_ItemSetKind(level, item, DICTIONARY_KIND_STRING);
        Dictionary_ItemSetValue(level, item, text.data(), static_cast<int32_t>(text.size()));
        break;
      }
      case 1: {
        std::string text = RandomNumber(rng);
        Dictionary_ItemSetKind(level, item, DICTIONARY_KIND_FLOAT64);
        Dictionary_ItemSetValue(level, item, text.data(), static_cast<int32_t>(text.size()));
        break;
      }
      case 2:
      case 3: {
        const char *text = kind == 2 ? "null" : rng.Below(2) ? "true" : "false";
        Dictionary_ItemSetKind(level, item, kind == 2 ? DICTIONARY_KIND_NULL : DICTIONARY_KIND_BOOLEAN);
        Dictionary_ItemSetValue(level, item, text, static_cast<int32_t>(std::strlen(text)));
        break;
      }
      case 4: {
        Dictionary_ItemSetKind(level, item, DICTIONARY_KIND_STRING);
        break; // the empty string
      }
      default: {
        bool list = kind == 5;
        Dictionary_ItemSetKind(level, item, list ? DICTIONARY_KIND_LIST : DICTIONARY_KIND_DICTIONARY);
        Dictionary *child = nullptr;
        Dictionary_ItemGetChild(level, item, &child);
        FillRandom(rng, child, !list, depth + 1);
        break;
      }
    }
  }
}

// A document: one unnamed top-level value.
Dictionary *RandomDocument(Rng &rng) {
  Dictionary *root = Dictionary_Create();
  switch (rng.Below(4)) {
    case 0: {
      std::string text = RandomText(rng, 20, true);
      Dictionary_AddString(root, nullptr, text.c_str(), nullptr);
      DictionaryItem *item = nullptr;
      Dictionary_GetFirstItem(root, &item);
      Dictionary_ItemSetValue(root, item, text.data(), static_cast<int32_t>(text.size()));
      break;
    }
    case 1: {
      Dictionary *list = nullptr;
      Dictionary_AddList(root, nullptr, &list, nullptr);
      FillRandom(rng, list, false, 0);
      break;
    }
    default: {
      Dictionary *top = nullptr;
      Dictionary_AddDictionary(root, nullptr, &top, nullptr);
      FillRandom(rng, top, true, 0);
      break;
    }
  }
  return root;
}

// write -> read gives the same tree, compact and indented, through every
// way of reading; Python reads every printed document.
TEST(JsonRoundTrip, GeneratedTreesReadBackTheSame) {
  Rng rng{0x4A534F4E};
  TempHome home;
  std::vector<std::string> files;
  for (int n = 0; n < 400; n++) {
    Dictionary *root = RandomDocument(rng);
    const std::string tree = Describe(root);
    for (bool compact : {true, false}) {
      std::string out = Write(root, compact);
      JsonReader reader;
      EXPECT_TRUE(reader.Read(out)) << out;
      EXPECT_EQ(reader.Tree(), tree) << out;
      // Piece by piece, as a notification end point reads.
      MemStream *stream = NewMemStream(out);
      Json_Reset(reader.json());
      int32_t consumed = 0;
      while (Json_ReadStreamPart(reader.json(), MemStream_GetStream(stream), &consumed)) {
      }
      Json_ReadStreamEnd(reader.json());
      MemStream_Release(&stream);
      EXPECT_EQ(reader.Tree(), tree) << out;
      if (n % 8 == 0) {
        std::string path = home.Join("doc" + std::to_string(files.size()) + ".json");
        ASSERT_TRUE(WriteTextFile(path, out));
        files.push_back(path);
        ASSERT_TRUE(Json_ReadFile(reader.json(), path.c_str())) << out;
        EXPECT_EQ(reader.Tree(), tree) << out;
      }
    }
    Dictionary_Release(&root);
  }
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
  const char kScript[] =
      "import json, sys\n"
      "for path in sys.argv[1:]:\n"
      "    with open(path, encoding='utf-8') as f: json.load(f)\n";
  EXPECT_EQ(RunPython(kScript, files), 0);
}

// ---- Paths and logs ------------------------------------------------------------------------

TEST(JsonPath, Components) {
  struct Case {
    const char *path;
    int32_t index;
    int32_t size;
    bool ok;
    const char *out;
  } cases[] = {
      {"a\\b\\0", 0, 16, true, "a"}, {"a\\b\\0", 2, 16, true, "0"},
      {"a\\b\\0", 3, 16, false, ""}, {"", 0, 16, true, ""},
      {"a\\\\c", 1, 16, true, ""},   {"abcdef\\x", 0, 7, true, "abcdef"},
      {"abcdef\\x", 0, 6, false, ""}, // never a cut component
      {"a", -1, 16, false, ""},
  };
  for (const Case &c : cases) {
    char buffer[16] = "junk";
    EXPECT_EQ(Json_GetPathComponent(c.path, c.index, buffer, c.size), c.ok)
        << c.path << " " << c.index;
    EXPECT_STREQ(buffer, c.out) << c.path << " " << c.index;
  }
}

TEST(JsonLog, ErrorsAndCommaNoticesAreLogged) {
  TempHome home;
  std::string path = home.Join("json.log");
  Debug_SetFlags(DEBUG_FLAG_FILE);
  Log_Open(Log_Get(), "prog --debug --verbose=9JSON", path.c_str(), LOG_DEBUG);
  JsonReader reader;
  reader.Read("[1 2,]");
  reader.Read("[1,\n @]");
  reader.Read("[\"\\q\"]");
  reader.Read("[1,");
  reader.Read("{\"a\":true}");
  Debug_SetFlags(0);
  Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);
  std::string log = ReadTextFile(path);
  for (const char *line : {"DEBUG - JSON.", "Comma expected [2 @ 0:3]",
                           "Comma not expected [, @ 0:5]", "Unknown field type [@ @ 1:1]",
                           "Unexpected escape character in string [q @ 0:3]",
                           "Unexpected end of input [@ 0:3]"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // At this level each value is traced under its key path.
  EXPECT_NE(log.find("Path a "), std::string::npos) << log;
  // Only the missing comma is noticed: a member name needs none before its value.
  size_t first = log.find("Comma expected");
  EXPECT_EQ(log.find("Comma expected", first + 1), std::string::npos) << log;
}

// A sparse file of size bytes whose text starts with head (the rest reads
// as NUL bytes).
std::string SparseDocument(const TempHome &home, const std::string &name, int64_t size,
                           const std::string &head) {
  std::string path = home.Join(name);
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  EXPECT_EQ(ftruncate(fd, size), 0);
  close(fd);
  return path;
}

// A document for a tree is held to the size limit by its size, before a
// byte of it is read; a reader that builds no tree (its callback takes the
// nodes) reads any size. The files' text goes wrong right after its start,
// so a read that began stops there.
TEST(JsonRead, ATreeIsReadOnlyFromADocumentWithinTheSizeLimit) {
  TempHome home;
  constexpr int64_t kLimit = JSON_DOCUMENT_SIZE_LIMIT;
  const std::string head = R"({"a": [1, 2], "b": x)";
  struct Case {
    int64_t size;
    bool tree;
    int32_t error;
  };
  const Case cases[] = {
      {kLimit + 1, true, JSON_ERROR_TOO_LARGE},
      {int64_t{2} << 30, true, JSON_ERROR_TOO_LARGE},
      {int64_t{8} << 30, true, JSON_ERROR_TOO_LARGE},
      {kLimit, true, JSON_ERROR_FIELD_TYPE},
      {int64_t{2} << 30, false, JSON_ERROR_FIELD_TYPE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.tree ? " into a tree" : " through a callback"));
    std::string path = SparseDocument(home, "doc.json", c.size, head);
    JSON *json = Json_Create();
    Dictionary *root = Dictionary_Create();
    NodeLog log;
    if (c.tree)
      Json_SetDictionary(json, root);
    else
      Json_SetNodeCallback(json, &log, RecordNode);
    EXPECT_FALSE(Json_ReadFile(json, path.c_str()));
    EXPECT_EQ(Json_GetError(json), c.error);
    // Refused by its size, nothing of it was read.
    int32_t line = -1, column = -1;
    int64_t position = -1;
    Json_GetPosition(json, &line, &column, &position);
    if (c.error == JSON_ERROR_TOO_LARGE) {
      EXPECT_EQ(position, 0);
      EXPECT_EQ(Dictionary_GetCount(root), 0);
    } else {
      EXPECT_EQ(position, static_cast<int64_t>(head.size()) - 1);
    }
    Json_Release(&json);
    Dictionary_Release(&root);
    unlink(path.c_str());
  }
}

} // namespace
