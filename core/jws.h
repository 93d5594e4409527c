// JSON Web Signatures in the compact serialization (RFC 7515): splitting and
// decoding, the algorithm table, the signature checks against a certificate
// store, and reading a signed JSON document with claim checks. Also the
// "x5c" certificates of a header, for the stores.
//
// Everything runs on the calling thread; the store may be shared.
#pragma once

#include <cstdint>

#include "core/jwsalgorithm.h"

struct CertStore;
struct Dictionary;
struct HashInterface;
struct JSON;
struct JwsClaims;
struct X509Chain;

// One parsed JWS (or JWE, which nothing decrypts). The caller owns it, zeroes
// it before use and empties it with Jws_Free. Decoded blocks are
// NUL-terminated.
struct JWS {
  char *protected_header;          // the header segment's text (encrypted form only)
  int32_t protected_header_length;
  Dictionary *header;              // the decoded header JSON
  // Signed form.
  uint8_t *payload;
  int32_t payload_length;          // as decoded
  int32_t payload_json_length;     // as handed to the JSON reader
  uint8_t *signature;
  int32_t signature_length;
  int32_t signature_text_length;   // of its Base64url text
  // Encrypted form.
  uint8_t *encrypted_key;
  int32_t encrypted_key_length;
  uint8_t *iv;
  int32_t iv_length;
  char *additional;                // undecoded text, or null
  int32_t additional_length;
  uint8_t *ciphertext;
  int32_t ciphertext_length;
  uint8_t *tag;
  int32_t tag_length;
};

// ---- Reading ---------------------------------------------------------------------

// Parses text, verifies its signature with store (when verify is set), reads
// the payload into json and runs the claim checks (claims may be null). On
// failure json's error is 9 (DecodeSignature) when the text is no JWS, 10
// (Authenticate) when the signature or a claim is refused; a refused claim
// leaves json empty. The store is required even without verify.
bool Jws_ReadJson(JSON *json, JwsClaims *claims, CertStore *store, const char *text,
                  int32_t length, bool verify);
// Splits and decodes a compact JWS or JWE; false (the record emptied) for
// anything else.
bool Jws_Parse(const char *text, int32_t length, JWS *jws);
bool Jws_Free(JWS *jws);
// Base64url into a new NUL-terminated block; true only when every character
// decoded.
bool Jws_DecodeSegment(const char *text, int32_t length, uint8_t **segment,
                       int32_t *segment_length);
// The text after the header's dot.
bool Jws_ParseSignedParts(const char *text, int32_t length, JWS *jws);
bool Jws_ParseEncryptedParts(const char *text, int32_t length, JWS *jws);
// The header has "enc".
bool Jws_IsEncrypted(JWS *jws);
// The header has "x5c", "kid", "x5t" or "x5t#S256".
bool Jws_HasKeyReference(Dictionary *header);

// ---- Algorithms --------------------------------------------------------------------

// RFC 7518 names, ignoring ASCII case; JWS_ALG_UNKNOWN for "none" and the rest.
int32_t Jws_ParseAlgorithmName(const char *name);
// The header's "alg"; false when missing or unknown.
bool Jws_GetAlgorithm(Dictionary *header, int32_t *algorithm);
const HashInterface *Jws_GetHashForAlgorithm(int32_t algorithm);
// RS256, RS384 or RS512 for SHA-256, SHA-384, SHA-512; else JWS_ALG_UNKNOWN.
int32_t Jws_GetRsaAlgorithmForHash(const HashInterface *hash);
// The curve of an ES id as an OID text, else null.
const char *Jws_GetCurveOid(int32_t algorithm);
bool Jws_IsHmacAlgorithm(int32_t algorithm);
bool Jws_IsRsaAlgorithm(int32_t algorithm);
bool Jws_IsEcdsaAlgorithm(int32_t algorithm);

// ---- Signature checks ----------------------------------------------------------------

// HS ids with the store's raw key. A key that reads as a SubjectPublicKeyInfo
// is refused: a public key is no secret, and taking it as one would let
// anybody who has it sign.
bool Jws_VerifyHmac(Dictionary *header, CertStore *store, int32_t algorithm,
                    const uint8_t *input, int32_t input_length, const uint8_t *signature,
                    int32_t signature_length);

// ---- Certificates of a header ------------------------------------------------------------

// Appends the "x5c" certificates (standard Base64 DER) to chain in order; the
// first that fails stops with false. No "x5c" list: false; an empty one: true.
bool Jws_GetX5cChain(Dictionary *header, X509Chain *chain);
// The first "x5c" certificate's digest with hash, as Base64url without
// padding (the "x5t" and "x5t#S256" forms). An empty list: true, out empty.
bool Jws_GetX5cThumbprint(Dictionary *header, const HashInterface *hash, char *out,
                          int32_t out_size);
