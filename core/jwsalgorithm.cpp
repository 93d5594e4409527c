// The signature check of a JWS with a known public key: the signing input is
// hashed with the algorithm's digest and the key's record verifies it. ES
// signatures arrive as the raw halves r‖s and are handed on as DER.
#include "core/jwsalgorithm.h"

#include <cstring>

#include "core/asn.h"
#include "core/bigint.h"
#include "core/core.h"
#include "core/hash.h"
#include "core/sha.h"

static const char kModule[] = "core/jwsalgorithm";

namespace {

// Room for the DER form of the largest r‖s (secp521r1: 139 bytes) and more.
constexpr int32_t kDerBufferSize = 320;

const HashInterface *Jws_HashOf(int32_t algorithm) {
  switch (algorithm) {
  case JWS_ALG_RS256:
  case JWS_ALG_ES256: return &Sha256_Interface;
  case JWS_ALG_RS384:
  case JWS_ALG_ES384: return &Sha384_Interface;
  case JWS_ALG_RS512:
  case JWS_ALG_ES512: return &Sha512_Interface;
  default: return nullptr;
  }
}

// Bytes of r and of s in the fixed-length form: the order's byte length.
int32_t Jws_EcdsaHalfLength(int32_t algorithm) {
  switch (algorithm) {
  case JWS_ALG_ES256: return 32;
  case JWS_ALG_ES384: return 48;
  case JWS_ALG_ES512: return 66;
  default: return 0;
  }
}

// The DER SEQUENCE of the two halves as INTEGERs (minimal unsigned
// magnitudes); false when an encoder fails.
bool Jws_EncodeHalves(const uint8_t *signature, int32_t half, uint8_t *der, int32_t der_size,
                      int32_t *der_length) {
  BigInt *value = BigInt_Create();
  uint8_t integer[kDerBufferSize];
  bool ok = true;
  std::memset(der, 0, static_cast<size_t>(der_size));
  for (int i = 0; i < 2 && ok; i++) {
    BigInt_FromBytes(value, signature + i * half, half);
    ok = Asn_EncodeInteger(nullptr, value, integer, sizeof(integer)) &&
         Asn_EncodeSequence(nullptr, der, der_size, integer, sizeof(integer), der_length);
  }
  BigInt_Delete(&value);
  return ok;
}

} // namespace

bool Jws_VerifySignature(CryptAsymmetric *key, int32_t algorithm, const uint8_t *input,
                         int32_t input_length, const uint8_t *signature, int32_t signature_length) {
  KVT_CHECK_POINTER(key);
  const HashInterface *hash = Jws_HashOf(algorithm);
  if (hash == nullptr || input == nullptr || input_length < 0 || signature == nullptr ||
      signature_length <= 0)
    return false;
  uint8_t digest[HASH_MAXSIZE];
  if (!Hash_Compute(hash, input, input_length, digest, sizeof(digest))) return false;
  int32_t half = Jws_EcdsaHalfLength(algorithm);
  if (half == 0)
    return CryptAsymmetric_Verify(key, digest, hash->DigestSize, signature, signature_length,
                                  CRYPT_VERIFY_DIGEST_INFO);
  // RFC 7518 fixes the length: anything else is no ES signature of this curve.
  if (signature_length != 2 * half) return false;
  uint8_t der[kDerBufferSize];
  int32_t der_length = 0;
  if (!Jws_EncodeHalves(signature, half, der, sizeof(der), &der_length)) return false;
  return CryptAsymmetric_Verify(key, digest, hash->DigestSize, der, der_length,
                                CRYPT_VERIFY_DIGEST_INFO);
}
