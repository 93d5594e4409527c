// DER reading for ECDSA. Lengths are checked against what is left before any
// byte is read, so truncated or inflated input fails without reading past it.
#include "core/ecdsa-der.h"

namespace {

// Walks DER in place, without allocating. EcdsaDer_Read decodes one header into a view, and adding
// that view's total to its start gives the next element. The two public readers chain such reads
// and set their outputs only after all tests pass. The results point into the caller's buffer,
// which must outlive them.
struct DerView {
  uint8_t tag;
  const uint8_t *content;
  int32_t length;
  int32_t total; // header and content
};

// One element with a low tag number and a definite length of at most four bytes.
bool EcdsaDer_Read(const uint8_t *der, int32_t size, DerView *view) {
  if (size < 2) return false;
  view->tag = der[0];
  if ((view->tag & 0x1f) == 0x1f) return false;
  int32_t at = 2;
  // Held in 64 bits so that four length bytes of FF give 4294967295 and not a negative number.
  int64_t length = der[1];
  if (length & 0x80) {
    int count = static_cast<int>(length & 0x7f);
    if (count == 0 || count > 4 || size - at < count) return false;
    length = 0;
    // Big-endian: 82 01 0A gives 1 * 256 + 10 = 266.
    for (int i = 0; i < count; i++) length = (length << 8) | der[at++];
  }
  // Subtracting avoids the overflow that at + length could cause, and passing this test makes the
  // cast below lossless.
  if (length > size - at) return false;
  view->content = der + at;
  view->length = static_cast<int32_t>(length);
  view->total = at + view->length;
  return true;
}

bool EcdsaDer_ReadInteger(const uint8_t *der, int32_t size, DerView *view) {
  if (!EcdsaDer_Read(der, size, view) || view->tag != 0x02 || view->length == 0) return false;
  // Turns 00 80 into 80 but keeps the last byte, so zero stays one byte. The total is left
  // unchanged because callers use it to find the next element.
  while (view->length > 1 && view->content[0] == 0) {
    view->content++;
    view->length--;
  }
  return true;
}

} // namespace

bool EcdsaDer_ReadSignature(const uint8_t *der, int32_t length, const uint8_t **r,
                            int32_t *r_length, const uint8_t **s, int32_t *s_length) {
  DerView sequence;
  DerView first;
  DerView second;
  if (der == nullptr || !EcdsaDer_Read(der, length, &sequence) || sequence.tag != 0x30 ||
      sequence.total != length)
    return false;
  if (!EcdsaDer_ReadInteger(sequence.content, sequence.length, &first)) return false;
  if (!EcdsaDer_ReadInteger(sequence.content + first.total, sequence.length - first.total,
                            &second))
    return false;
  // Refuses a third element inside the SEQUENCE; the total test above refuses bytes behind it.
  if (first.total + second.total != sequence.length) return false;
  *r = first.content;
  *r_length = first.length;
  *s = second.content;
  *s_length = second.length;
  return true;
}

bool EcdsaDer_ReadPrivateKey(const uint8_t *der, int32_t length, const uint8_t **key,
                             int32_t *key_length) {
  DerView sequence;
  DerView version;
  DerView octets;
  if (der == nullptr || !EcdsaDer_Read(der, length, &sequence) || sequence.tag != 0x30)
    return false;
  // The length test keeps out 02 02 01 00, the number 256, whose first byte is also 1.
  if (!EcdsaDer_ReadInteger(sequence.content, sequence.length, &version) ||
      version.length != 1 || version.content[0] != 1)
    return false;
  if (!EcdsaDer_Read(sequence.content + version.total, sequence.length - version.total,
                     &octets) ||
      octets.tag != 0x04 || octets.length == 0)
    return false;
  *key = octets.content;
  *key_length = octets.length;
  return true;
}
