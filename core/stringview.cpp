// Case-insensitive searches in length-delimited texts (see core/stringview.h).
#include "core/stringview.h"

#include "core/core.h"

static const char kModule[] = "core/stringview";

namespace {

inline unsigned char Lower(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
}

} // namespace

int32_t StringView_FindCharNoCase(const char *text, int32_t length, char ch, int32_t start) {
  if (length > 0) KVT_CHECK_POINTER(text);
  if (start < 0 || start >= length) return -1;
  unsigned char wanted = Lower(ch);
  for (int32_t i = start; i < length; i++)
    if (Lower(text[i]) == wanted) return i;
  return -1;
}

int32_t StringView_RFindNoCase(const char *text, int32_t length, const char *sub,
                               int32_t sub_length, int32_t start) {
  if (length > 0) KVT_CHECK_POINTER(text);
  if (sub_length > 0) KVT_CHECK_POINTER(sub);
  if (length < 0 || sub_length < 0 || start < 0 || sub_length > length) return -1;
  int32_t last = length - sub_length;
  if (start > last) start = last;
  for (int32_t i = start; i >= 0; i--) {
    int32_t k = 0;
    while (k < sub_length && Lower(text[i + k]) == Lower(sub[k])) k++;
    if (k == sub_length) return i;
  }
  return -1;
}

bool StringView_StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++)
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  return true;
}
