// JSON documents from outside: read, written compactly and indented, and each
// output read again must give the tree first read.
#include <string>
#include <vector>

#include "core/json.h"
#include "fuzz/fuzz.h"

namespace {

// Parses the input into a Dictionary and checks that writing it out loses nothing. The target
// describes the first tree once, then CheckRoundTrip runs for the compact and the indented form,
// each time reading the written text into a fresh Dictionary and comparing descriptions. Input
// that fails to parse, or gives no items, ends without a check.
constexpr size_t kMaxInput = 1 << 20;

bool Read(const void *data, size_t size, Dictionary *dict) {
  JSON *json = Json_Create();
  Json_SetDictionary(json, dict);
  bool ok = Json_ReadBuffer(json, data, static_cast<int32_t>(size));
  Json_Release(&json);
  return ok;
}

// The writer's output, or false when it wrote nothing (an empty tree).
bool Write(Dictionary *dict, bool compact, std::string *out) {
  JSON *json = Json_Create();
  Json_SetDictionary(json, dict);
  Json_SetCompact(json, compact);
  int32_t length = 0;
  // The length is asked for first, as it sizes the buffer that Json_WriteBuffer fills; the text is
  // then cut to what was really written.
  bool ok = Json_GetWriteLength(json, &length) && length >= 0;
  if (ok) {
    out->assign(static_cast<size_t>(length), '\0');
    int32_t written = 0;
    ok = Json_WriteBuffer(json, out->data(), length, &written);
    out->resize(static_cast<size_t>(written));
  }
  Json_Release(&json);
  return ok;
}

void CheckRoundTrip(Dictionary *first, const std::string &tree, bool compact,
                    const uint8_t *data, size_t size) {
  std::string text;
  if (!Write(first, compact, &text)) return;
  Dictionary *again = Dictionary_Create();
  bool ok = Read(text.data(), text.size(), again);
  std::string detail = "input " + Fuzz_Escape(data, size) + "\n  written " +
                       Fuzz_Escape(text.data(), text.size()) + "\n  first  " + tree +
                       "\n  again  " + Fuzz_DescribeTree(again);
  FUZZ_CHECK("json", ok, detail);
  // Descriptions follow item order, so a changed order fails here just as a changed value does.
  FUZZ_CHECK("json", Fuzz_DescribeTree(again) == tree, detail);
  Dictionary_Release(&again);
}

} // namespace

KVT_FUZZ_TARGET(json) {
  if (size > kMaxInput) return 0;
  Dictionary *dict = Dictionary_Create();
  if (Read(data, size, dict) && Dictionary_GetCount(dict) > 0 && Fuzz_RoundTripOn()) {
    std::string tree = Fuzz_DescribeTree(dict);
    CheckRoundTrip(dict, tree, true, data, size);
    CheckRoundTrip(dict, tree, false, data, size);
  }
  Dictionary_Release(&dict);
  return 0;
}
