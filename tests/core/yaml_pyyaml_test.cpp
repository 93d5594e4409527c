// The YAML reader against an outside reader: PyYAML, run as a real process,
// reads the same documents (hand-written workflow, configuration and
// localisation documents, and generated ones within the supported subset),
// and both results are compared in one canonical text form. The dumper's
// output must read back, with PyYAML and with our reader, to the same data.
#include "core/yaml.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"
#include "tests/support/filter_process.h"
#include "tests/support/temp_home.h"
#include "tests/core/yaml_trees.h"

namespace {

// Reads documents separated by NUL bytes from standard input and prints one
// canonical line per document. Fixed text: no part of it comes from the data.
const char kCanonicalScript[] = R"PY(
import sys
import yaml

def text(s):
    out = []
    for b in s.encode('utf-8'):
        if 0x20 <= b < 0x7f and b not in (0x22, 0x5c):
            out.append(chr(b))
        else:
            out.append('\\x%02X' % b)
    return '"' + ''.join(out) + '"'

def canon(v):
    if v is None:
        return 'null'
    if v is True:
        return 'true'
    if v is False:
        return 'false'
    if isinstance(v, (int, float)):
        return 'n:%.17g' % float(v)
    if isinstance(v, str):
        return text(v)
    if isinstance(v, list):
        return '[' + ','.join(canon(x) for x in v) + ']'
    if isinstance(v, dict):
        return '{' + ','.join((text(k) if isinstance(k, str) else '!key') + ':' + canon(x)
                              for k, x in v.items()) + '}'
    return '!' + type(v).__name__

for document in sys.stdin.buffer.read().split(b'\0'):
    try:
        print(canon(yaml.safe_load(document.decode('utf-8'))))
    except Exception as error:
        print('!error ' + type(error).__name__)
)PY";

// ---- Our side of the canonical form ----------------------------------------------------------

void CanonText(const char *s, size_t length, std::string &out) {
  // Works on bytes, like the script's text(), so both sides print the same form: a two-byte
  // character such as C3 A9 becomes \xC3\xA9. Escaping the quote and the backslash keeps text from
  // looking like canonical structure, and escaping line feeds keeps each document on one line.
  out += '"';
  for (size_t i = 0; i < length; i++) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out += static_cast<char>(b);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof(hex), "\\x%02X", b);
      out += hex;
    }
  }
  out += '"';
}

// Declared ahead because CanonItem and CanonLevel call each other, one level of the tree per pair
// of calls.
void CanonItem(Dictionary *level, DictionaryItem *item, std::string &out);

// Prints items in Dictionary order, and the script prints in Python's insertion order, so the
// comparison also checks the order of keys.
void CanonLevel(Dictionary *level, bool list, std::string &out) {
  out += list ? '[' : '{';
  DictionaryItem *item = nullptr;
  bool first = true;
  for (bool more = Dictionary_GetFirstItem(level, &item); more;
       more = Dictionary_ItemGetNext(level, item, &item)) {
    if (!first) out += ',';
    first = false;
    if (!list) {
      const char *key = nullptr;
      if (Dictionary_ItemGetKey(level, item, &key) && key != nullptr) {
        // The reader drops a leading dot from a key and sets the hash flag instead. PyYAML keeps
        // the dot, so it is put back here: ".hidden" prints as ".hidden" on both sides.
        std::string name = Dictionary_ItemGetHashFlag(level, item) ? "." : "";
        name += key;
        CanonText(name.data(), name.size(), out);
      } else {
        // Unquoted, so it can't be mistaken for a real key. The script prints the same marker for
        // a key that is not a string.
        out += "!key";
      }
      out += ':';
    }
    CanonItem(level, item, out);
  }
  out += list ? ']' : '}';
}

void CanonItem(Dictionary *level, DictionaryItem *item, std::string &out) {
  int32_t kind = Dictionary_ItemGetKind(level, item);
  Dictionary *child = nullptr;
  switch (kind) {
    case DICTIONARY_KIND_NULL: out += "null"; break;
    case DICTIONARY_KIND_BOOLEAN: {
      bool value = false;
      Dictionary_ItemGetBoolean(level, item, &value);
      out += value ? "true" : "false";
      break;
    }
    // Both number kinds print as a double, as the script does with float(), so 1 and 1.0 are both
    // "n:1" and 0x1F is "n:31". Seventeen significant digits are enough to tell any two different
    // doubles apart.
    case DICTIONARY_KIND_INT64:
    case DICTIONARY_KIND_FLOAT64: {
      double value = 0;
      Dictionary_ItemGetFloat64(level, item, &value);
      char number[64];
      std::snprintf(number, sizeof(number), "n:%.17g", value);
      out += number;
      break;
    }
    case DICTIONARY_KIND_STRING: {
      const char *text = nullptr;
      int32_t length = 0;
      Dictionary_ItemGetText(level, item, &text, &length);
      // Takes the stored length rather than stopping at a NUL, and passes an empty string in place
      // of a null pointer.
      CanonText(text != nullptr ? text : "", static_cast<size_t>(length), out);
      break;
    }
    case DICTIONARY_KIND_LIST:
    case DICTIONARY_KIND_DICTIONARY:
      Dictionary_ItemGetChild(level, item, &child);
      CanonLevel(child, kind == DICTIONARY_KIND_LIST, out);
      break;
    default: out += "!unknown"; break;
  }
}

// The document at the root: nothing (null), or its one unnamed item.
std::string Canonical(Dictionary *root) {
  // An empty root prints as "null", which is also what the script prints for a document without
  // content.
  int32_t count = Dictionary_GetCount(root);
  if (count == 0) return "null";
  DictionaryItem *item = nullptr;
  Dictionary_GetFirstItem(root, &item);
  const char *key = nullptr;
  // Several root items, or one with a key, are not a single YAML value. "!root" makes the
  // comparison fail visibly instead of printing just the first item.
  if (count != 1 || (Dictionary_ItemGetKey(root, item, &key) && key != nullptr)) return "!root";
  std::string out;
  CanonItem(root, item, out);
  return out;
}

// What one read gives. The canonical text is filled in after a failed read too, so check ok before
// relying on it; dump stays empty when the write length can't be had or is zero.
struct OurResult {
  bool ok;
  int32_t error;
  std::string canonical;
  std::string dump;
};

// Reads with a fresh YAML object and Dictionary each time, so no state passes from one document to
// the next.
OurResult ReadOurs(const std::string &text) {
  YAML *yaml = Yaml_Create();
  Dictionary *dict = Dictionary_Create();
  Yaml_SetDictionary(yaml, dict);
  OurResult result;
  result.ok = Yaml_ReadBuffer(yaml, text.data(), static_cast<int32_t>(text.size()));
  result.error = Yaml_GetError(yaml);
  result.canonical = Canonical(dict);
  int32_t length = 0;
  // Measures first, then writes into a buffer of that size, and finally cuts the string to the
  // bytes really written.
  if (Yaml_GetWriteLength(yaml, &length) && length > 0) {
    result.dump.resize(static_cast<size_t>(length));
    int32_t written = 0;
    Yaml_WriteBuffer(yaml, result.dump.data(), length, &written);
    result.dump.resize(static_cast<size_t>(written));
  }
  Dictionary_Release(&dict);
  Yaml_Release(&yaml);
  return result;
}

// PyYAML's canonical line for each document, or an empty vector when
// PyYAML cannot be run here.
std::vector<std::string> ReadWithPyYaml(const std::vector<std::string> &documents) {
  std::string input;
  for (size_t i = 0; i < documents.size(); i++) {
    // The NUL goes between documents and not after the last, because the script's split() gives
    // one piece more than there are separators: three documents need two NULs. A document must not
    // hold a NUL itself.
    if (i > 0) input += '\0';
    input += documents[i];
  }
  FilterResult run = RunFilter({"/usr/bin/python3", "-c", kCanonicalScript}, input);
  std::vector<std::string> lines;
  // Covers a Python that won't start and one without the yaml module, where the import fails with
  // a non-zero exit. A document that PyYAML rejects doesn't end up here: the script catches the
  // exception and prints an "!error" line for it.
  if (!run.started || run.exit_code != 0) return lines;
  size_t start = 0;
  while (start < run.output.size()) {
    size_t end = run.output.find('\n', start);
    // Accepts a last line without a line feed. With one, as in "a\nb\n", start reaches 4, the size
    // of the output, and the loop ends without adding an empty line.
    if (end == std::string::npos) end = run.output.size();
    lines.push_back(run.output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Compares each document as we and PyYAML read it, and the dump of our tree
// as PyYAML and we read it back.
void CompareWithPyYaml(const std::vector<std::string> &names,
                       const std::vector<std::string> &documents) {
  std::vector<OurResult> ours;
  std::vector<std::string> dumps;
  for (const std::string &document : documents) {
    // Our reads are all done first, so that Python is started just twice per comparison: once for
    // the documents and once for the dumps.
    ours.push_back(ReadOurs(document));
    dumps.push_back(ours.back().dump);
  }
  std::vector<std::string> theirs = ReadWithPyYaml(documents);
  // The skip returns from this function only, so a caller should have nothing left to do after it.
  if (theirs.empty()) GTEST_SKIP() << "/usr/bin/python3 with the yaml module is not available";
  // Results are paired by index below, so a missing or extra line would shift every later pair.
  ASSERT_EQ(theirs.size(), documents.size());
  std::vector<std::string> dumps_theirs = ReadWithPyYaml(dumps);
  ASSERT_EQ(dumps_theirs.size(), documents.size());
  for (size_t i = 0; i < documents.size(); i++) {
    SCOPED_TRACE(names[i]);
    // A failed read ends the whole comparison here, while the EXPECT checks below let the
    // remaining documents run.
    ASSERT_TRUE(ours[i].ok) << "error " << ours[i].error << "\n" << documents[i];
    EXPECT_EQ(ours[i].canonical, theirs[i]) << documents[i];
    // Compared with PyYAML's reading of the original document, not with our own tree, so a reader
    // error and a dumper error can't cancel out.
    EXPECT_EQ(dumps_theirs[i], theirs[i]) << "PyYAML reading our dump:\n" << dumps[i];
    OurResult again = ReadOurs(dumps[i]);
    EXPECT_TRUE(again.ok) << dumps[i];
    EXPECT_EQ(again.canonical, ours[i].canonical) << "our dump read back:\n" << dumps[i];
  }
}

std::string FixtureFolder() {
  std::string here = __FILE__;
  // Built from the path the compiler was given: a/b/test.cpp leads to a/b/fixtures/yaml. If that
  // path is relative, the test has to run from the folder it is relative to.
  return here.substr(0, here.rfind('/')) + "/fixtures/yaml";
}

std::vector<std::string> FixtureNames() {
  std::vector<std::string> names;
  DIR *dir = opendir(FixtureFolder().c_str());
  // A missing folder gives an empty list, which the count check in the Fixtures test turns into a
  // failure.
  if (dir == nullptr) return names;
  while (dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    // The size test comes first so that the subtraction can't wrap below zero, and it leaves out a
    // file named just ".yaml".
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".yaml") == 0) names.push_back(name);
  }
  closedir(dir);
  // readdir gives no fixed order; sorting keeps the order of the documents the same on each
  // machine.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(YamlPyYaml, Fixtures) {
  std::vector<std::string> names;
  std::vector<std::string> documents;
  for (const std::string &name : FixtureNames()) {
    std::string text = ReadTextFile(FixtureFolder() + "/" + name);
    ASSERT_FALSE(text.empty()) << name;
    names.push_back(name);
    documents.push_back(text);
    // The same document with Windows line ends.
    std::string crlf;
    for (char c : text) {
      // Fixtures should use plain line feeds, since a line that already ends in CR LF would get a
      // second CR.
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    names.push_back(name + " (CRLF)");
    documents.push_back(crlf);
  }
  // Each fixture adds two names, itself and its CRLF form, so 16 names stand for eight fixtures.
  ASSERT_GE(names.size(), 16u) << "fixtures missing in " << FixtureFolder();
  CompareWithPyYaml(names, documents);
}

// Small documents that our reader once read into wrong trees (quoted scalars
// on their own lines, nested and empty sequence entries, flow continuation
// lines, quoted and key-only flow keys, continuation lines, empty root
// collections): PyYAML reads each to the same data as we do now.
TEST(YamlPyYaml, MendedFaults) {
  static const char *const kDocuments[] = {
      "k:\n  \"a\n  b\"\n",
      "k:\n  'a\n  b'\nm: 1\n",
      "k:\n  \"a\\tb\n  \\x41\"\n",
      "k:\n  \"123\"\n",
      "\"a\n b\"\n",
      "- - a\n",
      "- - a\n  - b\n",
      "- - - a\n    - b\n  - c\n- d\n",
      "- - a: 1\n    b: 2\n",
      "- -1\n- --x\n",
      "-1\n",
      "k: [a\n  b]\n",
      "k: {a: x\n   y}\n",
      "k: [a\n# c\n  ]\n",
      "- \n- b\n",
      "-\n- b\n",
      "- a\n-\n",
      "k:\n  -\n  -\nm: 1\n",
      "k: {\"a\":b}\n",
      "k: {\"a\": b, 'c':d, \"e\" : f}\n",
      "k: {a, b: c}\n",
      "k: {a}\n",
      "k: {\"a\", 'b'}\n",
      "k: {a: , b: 1}\n",
      "a: \"x\" # c\nb: 'y'\n",
      "k: [\"a\" , 'b',c]\n",
      "- \"a b\": 1\n  c: 2\n",
      "k: a\n  - b\n",
      "- a\n  b\n- c\n",
      "a\nb\n",
      "k: [a] # c\nm: {b: 1}\n",
      "'': 1\n",
      "[]\n",
      "{ } # c\n",
  };
  std::vector<std::string> names;
  std::vector<std::string> documents;
  for (const char *document : kDocuments) {
    // The text serves as its own name, so a failure trace shows the document.
    names.push_back(document);
    documents.push_back(document);
  }
  CompareWithPyYaml(names, documents);
}

// Our dumps of random trees (see yaml_trees.h) read with PyYAML give the
// same data as with our reader.
TEST(YamlPyYaml, DumpsOfGeneratedTrees) {
  YamlTreeGenerator generator(99, true);
  YAML *yaml = Yaml_Create();
  Dictionary *dict = Dictionary_Create();
  Yaml_SetDictionary(yaml, dict);
  std::vector<std::string> names;
  std::vector<std::string> documents;
  for (int i = 0; i < 400; i++) {
    generator.Fill(dict);
    int32_t length = 0;
    ASSERT_TRUE(Yaml_GetWriteLength(yaml, &length));
    std::string dump(static_cast<size_t>(length), '\0');
    int32_t written = 0;
    ASSERT_TRUE(Yaml_WriteBuffer(yaml, dump.data(), length, &written));
    names.push_back("tree #" + std::to_string(i));
    documents.push_back(dump);
  }
  Dictionary_Release(&dict);
  Yaml_Release(&yaml);
  // The dumps take the place of documents here, so each is read by both readers, dumped once more
  // and read again.
  CompareWithPyYaml(names, documents);
}

// ---- Generated documents ---------------------------------------------------------------------

// Writes random workflow-like documents in the subset both readers agree on:
// block and flow collections, plain, quoted and folded scalars, comments,
// anchors and aliases, document markers, varied indentation.
class DocumentGenerator {
public:
  // A fixed seed makes a failure repeatable with the same build. std::shuffle is not specified
  // down to its result, so another standard library may give other documents.
  explicit DocumentGenerator(uint32_t seed) : random_(seed) {}

  std::string Document() {
    out_.clear();
    // Anchors hold within one document, so an alias must not name one from an earlier document.
    // The number in next_anchor_ runs on, which keeps names unique over all documents of one
    // generator.
    anchors_.clear();
    step_ = Chance(3) ? 4 : 2;
    switch (Pick(4)) {
      case 0: out_ += "---\n"; break;
      case 1: out_ += "# generated document\n"; break;
      case 2: out_ += "--- # with a note\n"; break;
      default: break;
    }
    if (Chance(5)) BlockList(0, 0);
    else BlockMap(0, 0);
    // One document in five loses its final line feed, to check that the end of input closes open
    // nodes just as well.
    if (Chance(5) && !out_.empty() && out_.back() == '\n') out_.pop_back();
    return out_;
  }

private:
  // n must be above zero. The result lies in 0 to n - 1, and Chance(n) is true about once in n
  // calls.
  uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
  bool Chance(uint32_t n) { return Pick(n) == 0; }
  static std::string Pad(int n) { return std::string(static_cast<size_t>(n), ' '); }

  std::vector<std::string> Keys() {
    static const char *const kKeys[] = {
        "name", "id", "type", "url", "path", "args", "env", "steps", "when", "retries",
        "timeout", "message", "title", "width", "height", "enabled", "items", "options",
        "target", "source", "version", "label", "color", "font", "size", "mode", "z_index",
        "on_error", "description", "my key", "x-token", "data.value", "Key_With_Caps",
        "caf\xC3\xA9", "\xE5\x90\x8D\xE5\x89\x8D"};
    std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
    std::shuffle(keys.begin(), keys.end(), random_);
    // Cutting a shuffled list gives one to six distinct keys. They must be distinct: our
    // Dictionary keeps a repeated key twice by default, while a Python dict holds it once.
    keys.resize(1 + Pick(6));
    return keys;
  }

  std::string Number(bool flow) {
    // The forms from case 5 on are for block context only. In a flow collection our reader takes
    // "+7" and "0x1F" as strings, while PyYAML makes them numbers.
    switch (Pick(flow ? 5 : 8)) {
      case 0: return std::to_string(static_cast<int>(Pick(200001)) - 100000);
      case 1: return std::to_string(Pick(1000)) + "." + std::to_string(Pick(100));
      case 2: return "-" + std::to_string(Pick(50)) + ".25";
      case 3: return std::to_string(Pick(9) + 1) + ".5e" + (Chance(2) ? "+" : "-") + "3";
      // PyYAML needs both the point and the exponent's sign to see a float; it would read "1e5" as
      // a string.
      case 4: return "." + std::to_string(Pick(99) + 1);
      case 5: return "+" + std::to_string(Pick(500));
      case 6: return "0x" + std::string(Chance(2) ? "1F" : "ff");
      default: return std::to_string(Pick(90) + 1) + ".";
    }
  }

  std::string PlainText(bool flow) {
    static const char *const kTexts[] = {
        "install", "Install the suite", "/usr/local/bin", "file-name_1.txt", "C:/Program Files/App",
        "value with 'quote'", "50 percent", "x#y", "caf\xC3\xA9 cr\xC3\xA8me",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "https://example.com/a/b", "v1.2.3",
        "Ctrl+Shift+I", "a-b-c", "name {x} done", "semi;colon", "tilde~in", "dots..."};
    // Flow indicators and "?" end a plain scalar inside flow collections.
    static const char *const kBlockOnly[] = {"a,b", "list [x]", "map {y}", "question?",
                                             "http://example.com/?q=1"};
    // Pick(5) must match the number of entries in kBlockOnly.
    if (!flow && Chance(6)) return kBlockOnly[Pick(5)];
    std::string text = kTexts[Pick(sizeof(kTexts) / sizeof(kTexts[0]))];
    // Of kTexts, this replaces only "name {x} done", whose braces would end the scalar early in a
    // flow collection.
    if (flow && text.find_first_of("{}?") != std::string::npos) text = "name done";
    return text;
  }

  // Texts that would change kind or structure if left unquoted, such as "true", "a: b" and the
  // empty string. They may be used only through SingleQuoted or DoubleQuoted.
  std::string RawTricky() {
    static const char *const kRaw[] = {
        "a: b", "x #y", "it's", "  lead", "trail  ", "[x]", "{y}", "*star", "&amp", "true",
        "123", "", "null", "- dash", "#hash", "quote \" inside", "back \\ slash", "yes", "~",
        "1.5e3", "\xC3\xA9t\xC3\xA9", "{0} files", "comma, here", "colon:"};
    return kRaw[Pick(sizeof(kRaw) / sizeof(kRaw[0]))];
  }

  std::string SingleQuoted(const std::string &raw) {
    std::string out = "'";
    for (char c : raw) {
      out += c;
      // A quote inside single quotes is written twice: it's becomes 'it''s'.
      if (c == '\'') out += '\'';
    }
    return out + "'";
  }

  std::string DoubleQuoted(const std::string &raw) {
    std::string out = "\"";
    for (char c : raw) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    static const char *const kEscapes[] = {"\\n", "\\t", "\\u00e9", "\\U0001F600", "\\x41",
                                           "\\\\", "\\\"", "\\e", "\\N", "\\_", "\\L"};
    // Added after the raw text has been escaped, so that its backslash is not doubled and the
    // readers see a real escape.
    if (Chance(2)) out += kEscapes[Pick(sizeof(kEscapes) / sizeof(kEscapes[0]))];
    return out + "\"";
  }

  std::string Scalar(bool flow) {
    // Of nine draws two give numbers, one a boolean or null word, two quoted text and four plain
    // text.
    switch (Pick(9)) {
      case 0:
      case 1: return Number(flow);
      case 2: {
        static const char *const kBlock[] = {"true", "false", "True", "FALSE", "null", "Null"};
        // In flow context our reader knows just the lower-case words: "True" in a flow sequence is
        // a String to it and a boolean to PyYAML.
        return flow ? (Chance(2) ? "true" : "null") : kBlock[Pick(6)];
      }
      case 3: return SingleQuoted(RawTricky());
      case 4: return DoubleQuoted(RawTricky());
      default: return PlainText(flow);
    }
  }

  // The caller must check that anchors_ is not empty, as Pick(0) would divide by zero.
  std::string Alias() { return "*" + anchors_[Pick(static_cast<uint32_t>(anchors_.size()))]; }

  // Only makes the name. The caller adds it to anchors_ once the anchored value is complete,
  // because an alias inside its own anchor is an error to our reader.
  std::string NewAnchor() {
    std::string name = "a" + std::to_string(next_anchor_++);
    return name;
  }

  std::string Flow(int depth) {
    // Depths 0, 1 and 2 may open a collection and depth 3 may not, so at most three flow
    // collections nest.
    if (depth > 2 || Chance(3)) {
      if (!anchors_.empty() && Chance(6)) return Alias();
      return Scalar(true);
    }
    std::string out;
    if (Chance(2)) {
      out = "[";
      // Zero to three items, so an empty "[]" occurs, while a mapping below has at least one key.
      uint32_t n = Pick(4);
      for (uint32_t i = 0; i < n; i++) out += (i ? ", " : "") + Flow(depth + 1);
      return out + "]";
    }
    out = "{";
    std::vector<std::string> keys = Keys();
    for (size_t i = 0; i < keys.size(); i++)
      out += (i ? ", " : "") + keys[i] + ": " + Flow(depth + 1);
    return out + "}";
  }

  // One scalar-ish value after "key:" or "- " on the same line.
  std::string InlineValue(int indent) {
    switch (Pick(12)) {
      case 0: return Flow(0);
      case 1:
        if (!anchors_.empty()) return Alias();
        return Scalar(false);
      case 2: {
        std::string anchor = NewAnchor();
        std::string value = "&" + anchor + " " + Scalar(false);
        anchors_.push_back(anchor);
        return value;
      }
      case 3: // a plain value folded over two lines
        // The second line must be indented more than its key or dash; at the same column our
        // reader rejects it as a continuation.
        return "folded words\n" + Pad(indent + step_) + "continue here";
      case 4: // a double-quoted value folded over two lines
        return "\"first part\n" + Pad(indent + step_) + "second part\"";
      default: return Scalar(false);
    }
  }

  void Comment(int indent) {
    if (Chance(8)) out_ += Pad(indent) + "# note at " + std::to_string(indent) + "\n";
    if (Chance(12)) out_ += "\n";
  }

  void EndLine(const std::string &value) {
    out_ += value;
    // A value folded over two lines gets no trailing comment. The blank before "#" is needed,
    // since "a#b" is plain text.
    if (value.find('\n') == std::string::npos && Chance(6)) out_ += " # trailing";
    out_ += "\n";
  }

  void BlockMap(int indent, int depth) {
    for (const std::string &key : Keys()) {
      Comment(indent);
      out_ += Pad(indent) + key + ":";
      // From depth 4 on the choice is fixed to an inline value, which ends the recursion after
      // five block levels. Otherwise three in ten are mappings, two lists, one has no value and
      // four are inline.
      uint32_t choice = depth >= 4 ? 9 : Pick(10);
      if (choice < 3) {
        std::string anchor;
        if (Chance(4)) {
          anchor = NewAnchor();
          out_ += " &" + anchor;
        }
        out_ += "\n";
        BlockMap(indent + step_, depth + 1);
        // Registered only after the nested mapping is written, so nothing inside it can refer to
        // it.
        if (!anchor.empty()) anchors_.push_back(anchor);
      } else if (choice < 5) {
        out_ += "\n";
        // YAML allows the dashes of a list under a key to stand in the key's own column, so both
        // layouts are produced.
        BlockList(Chance(2) ? indent : indent + step_, depth + 1);
      } else if (choice == 5) {
        out_ += "\n"; // a key without a value
      } else {
        out_ += " ";
        EndLine(InlineValue(indent));
      }
    }
  }

  void BlockList(int indent, int depth) {
    uint32_t n = 1 + Pick(5);
    for (uint32_t i = 0; i < n; i++) {
      Comment(indent);
      uint32_t choice = depth >= 4 ? 9 : Pick(10);
      if (choice < 3) {
        // A mapping whose first key follows the dash.
        size_t mark = out_.size();
        BlockMap(indent + 2, depth + 1);
        size_t first = out_.find_first_not_of(' ', mark);
        // BlockMap may begin with a comment or a blank line, which leaves no key to put the dash
        // before. In that case the dash gets a line of its own above the mapping.
        bool simple = first != std::string::npos && out_[first] != '#' && out_[first] != '\n' &&
                      first == mark + static_cast<size_t>(indent) + 2;
        if (simple) out_.replace(mark, static_cast<size_t>(indent) + 2, Pad(indent) + "- ");
        else out_.insert(mark, Pad(indent) + "-\n");
      } else if (choice < 4) {
        out_ += Pad(indent) + "-\n";
        BlockMap(indent + step_, depth + 1);
      } else if (choice < 5) {
        out_ += Pad(indent) + "-\n";
        BlockList(indent + step_, depth + 1);
      } else {
        out_ += Pad(indent) + "- ";
        std::string value = InlineValue(indent);
        EndLine(value);
      }
    }
  }

  std::mt19937 random_;
  std::string out_;
  // Names of the anchors completed so far in the current document, the only ones an alias may use.
  std::vector<std::string> anchors_;
  int next_anchor_ = 0;
  // Blanks per nesting level, 2 or 4, chosen anew for each document.
  int step_ = 2;
};

TEST(YamlPyYaml, GeneratedDocuments) {
  DocumentGenerator generator(20240611);
  std::vector<std::string> names;
  std::vector<std::string> documents;
  for (int i = 0; i < 400; i++) {
    names.push_back("generated #" + std::to_string(i));
    documents.push_back(generator.Document());
  }
  CompareWithPyYaml(names, documents);
}

// A larger workflow-like document, as the benchmark reads it.
TEST(YamlPyYaml, LargeDocument) {
  // Each generated document becomes one entry of a single list, so its own markers and indentation
  // have to be adapted below.
  DocumentGenerator generator(7);
  std::string big = "workflows:\n";
  for (int i = 0; i < 300; i++) {
    std::string part = generator.Document();
    // Drops the whole marker line, its note included, because a second "---" would end the large
    // document.
    if (part.compare(0, 3, "---") == 0) part = part.substr(part.find('\n') + 1);
    // Puts back the line feed that Document() sometimes drops; the line loop below relies on
    // finding one after every line.
    if (!part.empty() && part.back() != '\n') part += '\n';
    // A part that starts with a dash is wrapped as the value of a key, which turns the entry into
    // a mapping.
    if (part.compare(0, 1, "-") == 0) part = "items:\n" + part;
    big += "  - \n";
    size_t start = 0;
    while (start < part.size()) {
      size_t end = part.find('\n', start);
      std::string line = part.substr(start, end - start);
      // Four blanks place the part deeper than its dash in column 2 and keep its inner
      // indentation. Empty lines stay empty.
      big += line.empty() ? "\n" : "    " + line + "\n";
      start = end + 1;
    }
  }
  CompareWithPyYaml({"large"}, {big});
}

} // namespace
