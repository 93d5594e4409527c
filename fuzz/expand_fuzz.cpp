// The macro expander over outside text and outside values. Values decoded
// from outside (Base64, hex, percent-encoded) are data: whatever bytes they
// hold, the expansion gives exactly those bytes, never a macro of theirs
// expanded. Outside text as a template: a failed expansion leaves the text
// unchanged.
#include <cstring>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/dictionary.h"
#include "core/str.h"
#include "core/url.h"
#include "fuzz/fuzz.h"

namespace {

// Bounds the values given to OutsideValues; a template may be four times as long.
constexpr size_t kMaxValue = 1000;

// The caller's resolver: a few names with fixed values, one of them a macro.
bool Resolve(void *, const char *name, const char *arguments, char *out, int32_t size) {
  if (String_EqualsIgnoreCase(name, "fuzzValue")) {
    String_Copy(out, arguments != nullptr ? arguments : "value", size);
    return true;
  }
  // The answer holds a macro itself, so the expander also meets macro text that came from the
  // resolver.
  if (String_EqualsIgnoreCase(name, "fuzzNested")) {
    String_Copy(out, "<{fuzzValue:inner}>", size);
    return true;
  }
  return false;
}

// Expands the template and demands exactly value. With value "{fuzzValue:x}" the braces must come
// back as they are; "x" would mean the decoded data had been expanded again. The comparison ends
// at the buffer's first NUL, so value must not contain one.
void ExpectLiteral(const std::string &template_text, const std::string &value) {
  std::vector<char> buffer(STRING_EXPAND_BUFFER_SIZE);
  String_Copy(buffer.data(), template_text.c_str(), static_cast<int32_t>(buffer.size()));
  int32_t result = String_ExpandMacros(buffer.data(), static_cast<int32_t>(buffer.size()), nullptr,
                                       Resolve, STRING_EXPAND_DEPTH);
  std::string detail = "template " + Fuzz_Escape(template_text.data(), template_text.size()) +
                       "\n  expected " + Fuzz_Escape(value.data(), value.size()) + "\n  got      " +
                       Fuzz_Escape(buffer.data(), strlen(buffer.data()));
  FUZZ_CHECK("expand", result == STRING_EXPAND_OK, detail);
  FUZZ_CHECK("expand", value == buffer.data(), detail);
}

void OutsideValues(const std::string &value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string hex;
  // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before kHex.
  for (unsigned char c : value) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  // Shared by both encodings. Percent-encoding needs at most three characters a byte, so 1000
  // bytes take up to 3000 and a NUL, while their Base64 takes 1336 and a NUL.
  std::vector<char> encoded(3 * value.size() + 16);
  int32_t length = 0;
  if (Base64_Encode(value.data(), static_cast<int32_t>(value.size()), encoded.data(),
                    static_cast<int32_t>(encoded.size()), &length))
    ExpectLiteral("{FromBase64:" + std::string(encoded.data()) + "}", value);
  if (!value.empty()) ExpectLiteral("{FromHex:" + hex + "}", value);
  if (Url_PercentEncode(value.c_str(), -1, encoded.data(), static_cast<int32_t>(encoded.size()), true, ""))
    ExpectLiteral("{UrlDecode:" + std::string(encoded.data()) + "}", value);
}

void Template(const std::string &text) {
  std::vector<char> buffer(STRING_EXPAND_BUFFER_SIZE);
  String_Copy(buffer.data(), text.c_str(), static_cast<int32_t>(buffer.size()));
  // Taken from the buffer, not from text, so the check after a failure compares with what the
  // expander was really given.
  std::string before = buffer.data();
  int32_t result = String_ExpandMacros(buffer.data(), static_cast<int32_t>(buffer.size()), nullptr,
                                       Resolve, STRING_EXPAND_DEPTH);
  FUZZ_CHECK("expand", result >= STRING_EXPAND_OK && result <= STRING_EXPAND_CUT,
             Fuzz_Escape(text.data(), text.size()));
  if (result == STRING_EXPAND_FAILED)
    FUZZ_CHECK("expand", before == buffer.data(), Fuzz_Escape(text.data(), text.size()));
  // A small buffer: the result stays terminated inside it.
  char small[24];
  // The resolver's nested answer alone is 19 characters, which leaves room for four more and the
  // NUL, so short inputs can already reach the limit.
  String_Copy(small, text.c_str(), sizeof(small));
  String_ExpandMacros(small, sizeof(small), nullptr, Resolve, STRING_EXPAND_DEPTH);
  FUZZ_CHECK("expand", memchr(small, '\0', sizeof(small)) != nullptr, Fuzz_Escape(text.data(), text.size()));
  // The same text as a string of the top level and as an item of a list below it, so the
  // dictionary expansion has to descend. Its outcome is not checked.
  Dictionary *dict = Dictionary_Create();
  Dictionary *list = nullptr;
  Dictionary_SetString(dict, "a", text.c_str());
  Dictionary_SetList(dict, "b", nullptr, &list);
  Dictionary_AddString(list, nullptr, text.c_str(), nullptr);
  String_ExpandDictionary(dict, nullptr, Resolve);
  Dictionary_Release(&dict);
}

} // namespace

KVT_FUZZ_TARGET(expand) {
  if (size > 4 * kMaxValue) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  // Cuts at the first zero byte. ExpectLiteral relies on this, as it compares C strings.
  text = text.c_str();
  OutsideValues(text.substr(0, kMaxValue));
  Template(text);
  return 0;
}
