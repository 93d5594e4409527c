// YAML documents from outside: read, dumped, and the dump read again must
// give the tree first read.
#include <string>

#include "core/yaml.h"
#include "fuzz/fuzz.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

// Fills the caller's dictionary, which outlives the reader released here.
bool Read(const void *data, size_t size, Dictionary *dict) {
  YAML *yaml = Yaml_Create();
  Yaml_SetDictionary(yaml, dict);
  bool ok = Yaml_ReadBuffer(yaml, data, static_cast<int32_t>(size));
  Yaml_Release(&yaml);
  return ok;
}

// Measures first, then writes into a buffer of exactly that length, and cuts the text to the bytes
// written. A negative length counts as a refusal, since it would turn into a huge size in the
// cast.
bool Write(Dictionary *dict, std::string *out) {
  YAML *yaml = Yaml_Create();
  Yaml_SetDictionary(yaml, dict);
  int32_t length = 0;
  bool ok = Yaml_GetWriteLength(yaml, &length) && length >= 0;
  if (ok) {
    out->assign(static_cast<size_t>(length), '\0');
    int32_t written = 0;
    ok = Yaml_WriteBuffer(yaml, out->data(), length, &written);
    out->resize(static_cast<size_t>(written));
  }
  Yaml_Release(&yaml);
  return ok;
}

} // namespace

KVT_FUZZ_TARGET(yaml) {
  if (size > kMaxInput) return 0;
  Dictionary *dict = Dictionary_Create();
  std::string text;
  // The order matters: each step needs the one before it, and an input that fails to read, holds
  // nothing or cannot be dumped is passed over without a failure.
  if (Read(data, size, dict) && Dictionary_GetCount(dict) > 0 && Write(dict, &text) &&
      Fuzz_RoundTripOn()) {
    std::string tree = Fuzz_DescribeTree(dict);
    Dictionary *again = Dictionary_Create();
    // Read into a second, empty dictionary, so that nothing of the first tree can hide a loss in
    // the dump.
    bool ok = Read(text.data(), text.size(), again);
    std::string detail = "input " + Fuzz_Escape(data, size) + "\n  written " +
                         Fuzz_Escape(text.data(), text.size()) + "\n  first  " + tree +
                         "\n  again  " + Fuzz_DescribeTree(again);
    FUZZ_CHECK("yaml", ok, detail);
    FUZZ_CHECK("yaml", Fuzz_DescribeTree(again) == tree, detail);
    Dictionary_Release(&again);
  }
  Dictionary_Release(&dict);
  return 0;
}
