// The signature check of a JWS with a known public key: the signing input is
// hashed with the algorithm's digest and the key's record verifies it. ES
// signatures arrive as the raw halves r‖s and are handed on as DER.
#include "core/jwsalgorithm.h"

#include <cstring>

#include "core/core.h"
#include "core/hash.h"
#include "core/sha.h"

static const char kModule[] = "core/jwsalgorithm";

namespace {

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

// A DER INTEGER of the unsigned big-endian half: leading zeros dropped, one
// 00 put back ahead of a set top bit, zero as the single byte 00.
int32_t Jws_WriteInteger(uint8_t *out, const uint8_t *half, int32_t length) {
  while (length > 1 && half[0] == 0) {
    half++;
    length--;
  }
  bool pad = (half[0] & 0x80) != 0;
  int32_t content = length + (pad ? 1 : 0);
  int32_t at = 0;
  out[at++] = 0x02;
  if (content > 127) out[at++] = 0x81;
  out[at++] = static_cast<uint8_t>(content);
  if (pad) out[at++] = 0x00;
  std::memcpy(out + at, half, static_cast<size_t>(length));
  return at + length;
}

} // namespace

bool Jws_VerifySignature(CryptAsymmetric *key, int32_t algorithm, const uint8_t *input,
                         int32_t input_length, const uint8_t *signature,
                         int32_t signature_length) {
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
  uint8_t body[2 * (66 + 4)];
  int32_t body_length = Jws_WriteInteger(body, signature, half);
  body_length += Jws_WriteInteger(body + body_length, signature + half, half);
  uint8_t der[sizeof(body) + 4];
  int32_t at = 0;
  der[at++] = 0x30;
  if (body_length > 127) der[at++] = 0x81;
  der[at++] = static_cast<uint8_t>(body_length);
  std::memcpy(der + at, body, static_cast<size_t>(body_length));
  return CryptAsymmetric_Verify(key, digest, hash->DigestSize, der, at + body_length,
                                CRYPT_VERIFY_DIGEST_INFO);
}
