// XML documents from outside, read trimming blanks and keeping them: what the
// writer accepts to write (compact, and indented for the trimming reader) must
// read back to the tree first read.
#include <string>

#include "core/xml.h"
#include "fuzz/fuzz.h"

namespace {

// Also keeps the input's size well inside the int32_t that Read casts it to.
constexpr size_t kMaxInput = 1 << 20;

// The reader is released here, but the tree stays with the caller, who made the dictionary and
// must release it.
bool Read(const void *data, size_t size, bool keep_blanks, Dictionary *dict) {
  XML *xml = Xml_Create();
  Xml_SetDictionary(xml, dict);
  Xml_SetKeepBlanks(xml, keep_blanks);
  bool ok = Xml_ReadBuffer(xml, data, static_cast<int32_t>(size));
  Xml_Release(&xml);
  return ok;
}

// Works in two passes: the writer first measures the text, then fills a buffer of exactly that
// length, so a measure that is too small shows up here. The text is cut to what was written and is
// meant for use only when this returns true.
bool Write(Dictionary *dict, bool compact, std::string *out) {
  XML *xml = Xml_Create();
  Xml_SetDictionary(xml, dict);
  Xml_SetWriteOption(xml, compact);
  int32_t length = 0;
  bool ok = Xml_GetWriteLength(xml, &length) && length >= 0;
  if (ok) {
    out->assign(static_cast<size_t>(length), '\0');
    int32_t written = 0;
    ok = Xml_WriteBuffer(xml, out->data(), length, &written);
    out->resize(static_cast<size_t>(written));
  }
  Xml_Release(&xml);
  return ok;
}

void Check(const uint8_t *data, size_t size, bool keep_blanks, bool compact) {
  Dictionary *dict = Dictionary_Create();
  std::string text;
  // An input that does not read, gives an empty tree or cannot be written ends here without a
  // failure.
  if (Read(data, size, keep_blanks, dict) && Dictionary_GetCount(dict) > 0 &&
      Write(dict, compact, &text) && Fuzz_RoundTripOn()) {
    std::string tree = Fuzz_DescribeTree(dict);
    Dictionary *again = Dictionary_Create();
    bool ok = Read(text.data(), text.size(), keep_blanks, again);
    std::string detail = std::string(keep_blanks ? "keep blanks" : "trim") +
                         (compact ? ", compact" : ", indented") + "\n  input " +
                         Fuzz_Escape(data, size) + "\n  written " +
                         Fuzz_Escape(text.data(), text.size()) + "\n  first  " + tree +
                         "\n  again  " + Fuzz_DescribeTree(again);
    // Checked before the trees, so that text which does not read back at all is reported as that
    // and not as a difference.
    FUZZ_CHECK("xml", ok, detail);
    FUZZ_CHECK("xml", Fuzz_DescribeTree(again) == tree, detail);
    Dictionary_Release(&again);
  }
  Dictionary_Release(&dict);
}

} // namespace

KVT_FUZZ_TARGET(xml) {
  if (size > kMaxInput) return 0;
  Check(data, size, false, true);
  Check(data, size, false, false);
  // Keeping blanks is tried with compact text only: such a reader would take the writer's
  // indentation as content, and the trees would differ.
  Check(data, size, true, true);
  return 0;
}
