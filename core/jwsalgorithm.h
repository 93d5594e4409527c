// The JWS algorithm ids (RFC 7518 names, compared ignoring ASCII case by the
// JWS reader) and the signature check of a JWS with a given public key.
// "none" and every other name map to JWS_ALG_UNKNOWN and are refused.
#pragma once

#include <cstdint>

#include "core/cryptasymmetric.h"

enum JwsAlgorithm : int32_t {
  JWS_ALG_UNKNOWN = 0,
  JWS_ALG_HS256 = 1, // HMAC
  JWS_ALG_HS384 = 2,
  JWS_ALG_HS512 = 3,
  JWS_ALG_RS256 = 4, // RSA PKCS #1 version 1.5
  JWS_ALG_RS384 = 5,
  JWS_ALG_RS512 = 6,
  JWS_ALG_ES256 = 7, // ECDSA on secp256r1
  JWS_ALG_ES384 = 8, // ECDSA on secp384r1
  JWS_ALG_ES512 = 9, // ECDSA on secp521r1
};

// Checks a JWS signature over the signing input (header, ".", payload) with
// the key: RS and ES ids only. An ES signature is the fixed-length r‖s of
// RFC 7518 (64, 96 or 132 bytes), turned into DER for the key's Verify.
bool Jws_VerifySignature(CryptAsymmetric *key, int32_t algorithm, const uint8_t *input,
                         int32_t input_length, const uint8_t *signature, int32_t signature_length);
