// Public points and signatures from outside: the first byte picks one of the
// eight curves, the second the point's length; then the point, a 32-byte
// digest and the DER signature. A point that decodes must lie on the curve
// and an uncompressed one must encode back to its bytes; verification must
// end with an answer, and a signature that verifies is the DER of two
// positive INTEGERs, the one encoding of its r and s.
#include <cstring>
#include <string>
#include <vector>

#include "core/bigint.h"
#include "core/ec.h"
#include "core/ecdsa.h"
#include "fuzz/fuzz.h"

namespace {

const char *const kCurves[8] = {"1.3.132.0.31", "1.2.840.10045.3.1.1", "1.3.132.0.32",
                                "1.3.132.0.33", "1.3.132.0.10",        "1.2.840.10045.3.1.7",
                                "1.3.132.0.34", "1.3.132.0.35"};

// The uncompressed form again, each coordinate as long as the input's.
void CheckRoundTrip(Ecdsa *ecdsa, const std::vector<uint8_t> &point, const std::string &detail) {
  int32_t half = static_cast<int32_t>(point.size() - 1) / 2;
  std::vector<uint8_t> encoded(point.size(), 0);
  encoded[0] = 4;
  bool fits = BigInt_ToBytesPadded(ecdsa->Q.x, encoded.data() + 1, half) &&
              BigInt_ToBytesPadded(ecdsa->Q.y, encoded.data() + 1 + half, half);
  FUZZ_CHECK("ecdsa", fits && encoded == point, detail);
}

// DER of SEQUENCE { INTEGER r, INTEGER s } with r and s positive (their
// lengths are below 128 on every curve).
bool IsDerSignature(const std::vector<uint8_t> &signature) {
  if (!Fuzz_IsDer(signature.data(), signature.size())) return false;
  size_t at = signature[1] == 0x81 ? 3 : 2;
  for (int n = 0; n < 2; n++) {
    if (at + 2 >= signature.size() || signature[at] != 0x02 || (signature[at + 2] & 0x80) != 0)
      return false;
    at += 2 + signature[at + 1];
  }
  return signature[0] == 0x30 && at == signature.size();
}

} // namespace

KVT_FUZZ_TARGET(ecdsa) {
  if (size < 2 || size > 4096) return 0;
  size_t point_length = data[1];
  if (size < 2 + point_length) return 0;
  // Private copies of exactly each part's size, so a read past one is caught.
  std::vector<uint8_t> point(data + 2, data + 2 + point_length);
  size_t rest = size - 2 - point_length;
  size_t digest_length = rest < 32 ? rest : 32;
  std::vector<uint8_t> digest(data + 2 + point_length, data + 2 + point_length + digest_length);
  std::vector<uint8_t> signature(data + 2 + point_length + digest_length, data + size);
  std::string detail = Fuzz_Escape(data, size < 64 ? size : 64);

  Ecdsa *ecdsa = Ecdsa_Create();
  FUZZ_CHECK("ecdsa", Ecdsa_SetCurve(ecdsa, kCurves[data[0] % 8]), detail);
  bool decoded = Ecdsa_ImportPublicKey(ecdsa, point.data(), static_cast<int32_t>(point.size()));
  if (decoded) {
    FUZZ_CHECK("ecdsa", EC_IsPointOnCurve(ecdsa->Curve, &ecdsa->Q), detail);
    if (point[0] == 4) CheckRoundTrip(ecdsa, point, detail);
  }
  bool verified = Ecdsa_Verify(ecdsa, digest.data(), static_cast<int32_t>(digest.size()),
                               signature.data(), static_cast<int32_t>(signature.size()), 2);
  FUZZ_CHECK("ecdsa", !verified || IsDerSignature(signature), detail);
  Ecdsa_Delete(&ecdsa);
  return 0;
}
