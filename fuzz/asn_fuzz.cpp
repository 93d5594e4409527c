// DER and BER from outside (certificates, CMS, keys): parsed, every node
// checked to lie inside its parent, and every value accessor run on it. What
// the DER reader takes must be DER by an independent check too.
#include <cstring>
#include <string>
#include <vector>

#include "core/asn.h"
#include "fuzz/fuzz.h"

namespace {

void Walk(Asn *node, const uint8_t *begin, const uint8_t *end, int depth, const std::string &detail) {
  FUZZ_CHECK("asn", depth <= ASN_MAX_DEPTH, detail);
  for (Asn *child = Asn_GetChild(node, 0); child != nullptr; child = child->next) {
    FUZZ_CHECK("asn", child->raw >= begin && child->length >= 0 && child->data >= child->raw &&
                          child->data + child->length <= end,
               detail);
    char text[ASN_OID_TEXT_SIZE];
    int32_t value = 0;
    double seconds = 0;
    Asn_GetOid(child, text, sizeof(text));
    Asn_GetString(child, text, sizeof(text));
    Asn_GetInt(child, &value);
    Asn_GetUtcTime(child, &seconds);
    Walk(child, child->data, child->data + child->length, depth + 1, detail);
  }
}

} // namespace

KVT_FUZZ_TARGET(asn) {
  if (size > 256 * 1024) return 0;
  // A private copy of exactly the input's size, so a read past it is caught.
  std::vector<uint8_t> copy(data, data + size);
  Asn *root = Asn_Create();
  if (Asn_Parse(root, copy.data(), static_cast<int32_t>(size))) {
    std::string detail = Fuzz_Escape(data, size < 64 ? size : 64);
    Walk(root, copy.data(), copy.data() + size, 0, detail);
    Asn *found = nullptr;
    Asn_FindOid(root, "2.5.29.17", -1, &found);
  }
  Asn_Release(&root);
  root = Asn_Create();
  if (Asn_ParseDer(root, copy.data(), static_cast<int32_t>(size))) {
    std::string detail = Fuzz_Escape(data, size < 64 ? size : 64);
    FUZZ_CHECK("asn", Fuzz_IsDer(copy.data(), size), detail);
    Walk(root, copy.data(), copy.data() + size, 0, detail);
  }
  Asn_Release(&root);
  return 0;
}
