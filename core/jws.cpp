// Compact JWS: split, decode, choose the verifier from the header, check the
// signature with a store, read the payload and run the claim checks.
#include "core/jws.h"

#include <cstring>
#include <initializer_list>

#include "core/asn.h"
#include "core/base64.h"
#include "core/certstorei.h"
#include "core/core.h"
#include "core/cryptasymmetric.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/hmac.h"
#include "core/json.h"
#include "core/jwsclaims.h"
#include "core/sha.h"
#include "core/x509.h"
#include "core/x509chain.h"

// Jws_ReadJson drives the whole path: Jws_Parse splits and decodes the token into a JWS,
// VerifySignature checks the still encoded text against a verifier picked from the header, and the
// payload then goes through the caller's JSON reader to Jws_ValidateClaims. The JWS owns its
// header Dictionary and every decoded block, and its all-zero state means empty. Jws_Free returns
// it to that state, so a parser may stop halfway and leave the cleanup to its caller. Header
// lookups go through HeaderObject, because the members sit one level below the Dictionary that the
// reader filled.
static const char kModule[] = "core/jws";

namespace {

struct AlgorithmName {
  const char *name;
  int32_t id;
};

constexpr AlgorithmName kAlgorithms[] = {
    {"HS256", JWS_ALG_HS256}, {"HS384", JWS_ALG_HS384}, {"HS512", JWS_ALG_HS512},
    {"RS256", JWS_ALG_RS256}, {"RS384", JWS_ALG_RS384}, {"RS512", JWS_ALG_RS512},
    {"ES256", JWS_ALG_ES256}, {"ES384", JWS_ALG_ES384}, {"ES512", JWS_ALG_ES512},
};

// An x5c entry is one certificate; a megabyte of Base64 is far past any.
constexpr int32_t kMaxCertificateText = 1 << 20;

// The shape shared by all verifiers, so that ChooseVerifier can return any of them. The input is
// the token's encoded text up to the last dot, while the signature is already decoded.
typedef bool (*JwsVerifier)(Dictionary *header, CertStore *store, int32_t algorithm,
                            const uint8_t *input, int32_t input_length,
                            const uint8_t *signature, int32_t signature_length);

// Takes the address of the owner's pointer so that it can be nulled, which makes a second call on
// the same field harmless.
void FreeBlock(uint8_t **block) {
  if (*block != nullptr) KVT_FREE(*block);
  *block = nullptr;
}

void FreeText(char **text) {
  if (*text != nullptr) KVT_FREE(*text);
  *text = nullptr;
}

// The header's members live one level down: JSON reads an object as the
// single unnamed item of its document.
Dictionary *HeaderObject(Dictionary *header) {
  return header != nullptr ? Dictionary_Unwrap(header) : nullptr;
}

// The length must not be negative: the cast to size_t would turn it into a huge search range.
const char *FindDot(const char *text, int32_t length) {
  return static_cast<const char *>(std::memchr(text, '.', static_cast<size_t>(length)));
}

const char *FindLastDot(const char *text, int32_t length) {
  for (int32_t i = length - 1; i >= 0; i--)
    if (text[i] == '.') return text + i;
  return nullptr;
}

bool EqualIgnoringAsciiCase(const char *a, const char *b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (; *a != 0 && *b != 0; a++, b++)
    if (lower(*a) != lower(*b)) return false;
  // The loop stops at the first NUL of either string, so this is true only when both end together:
  // "HS25" does not match "HS256".
  return *a == *b;
}

int32_t Span(const char *from, const char *to) { return static_cast<int32_t>(to - from); }

// The first "x5c" entry's DER; false without a list or for bad Base64. An
// empty list is true with nothing decoded.
bool DecodeFirstX5c(Dictionary *header, uint8_t **der, int32_t *der_length, bool *empty);

bool DecodeStandardBase64(const char *text, int32_t length, uint8_t **out, int32_t *out_length) {
  *out = nullptr;
  *out_length = 0;
  // The upper bound also keeps the size computation below far from overflow.
  if (length <= 0 || length > kMaxCertificateText) return false;
  // Rounds up generously: 10 characters give 2 * 3 + 3 = 9 bytes, although they can carry at most
  // 7.
  int32_t size = length / 4 * 3 + 3;
  auto *buffer = static_cast<uint8_t *>(KVT_ALLOC(size, MEMORY_ZERO));
  // Decoding to nothing counts as failure, so a true result means at least one byte in a block
  // that the caller must free.
  if (!Base64_Decode(text, length, buffer, size, out_length) || *out_length <= 0) {
    KVT_FREE(buffer);
    *out_length = 0;
    return false;
  }
  *out = buffer;
  return true;
}

bool DecodeFirstX5c(Dictionary *header, uint8_t **der, int32_t *der_length, bool *empty) {
  *der = nullptr;
  *der_length = 0;
  *empty = false;
  Dictionary *list = nullptr;
  if (!Dictionary_GetList(HeaderObject(header), "x5c", &list)) return false;
  DictionaryItem *item = nullptr;
  // An empty list is reported apart from a failure, because Jws_GetX5cThumbprint treats it as
  // success with an empty result.
  if (!Dictionary_GetFirstItem(list, &item)) {
    *empty = true;
    return true;
  }
  const char *text = nullptr;
  int32_t length = 0;
  // The kind is tested before the text is fetched, so an entry that is not a string fails instead
  // of being decoded from its text form.
  if (Dictionary_ItemGetKind(list, item) != DICTIONARY_KIND_STRING ||
      !Dictionary_ItemGetText(list, item, &text, &length))
    return false;
  return DecodeStandardBase64(text, length, der, der_length);
}

// One x5c entry (standard Base64 DER) as a certificate; null when it fails.
X509 *LoadX5cEntry(Dictionary *list, DictionaryItem *item) {
  const char *text = nullptr;
  int32_t length = 0;
  if (Dictionary_ItemGetKind(list, item) != DICTIONARY_KIND_STRING ||
      !Dictionary_ItemGetText(list, item, &text, &length))
    return nullptr;
  uint8_t *der = nullptr;
  int32_t der_length = 0;
  if (!DecodeStandardBase64(text, length, &der, &der_length)) return nullptr;
  Asn *tree = Asn_Create();
  X509 *cert = X509_Create();
  // The steps depend on each other from left to right: the child exists only after a successful
  // parse, and only the first top-level element is handed to the certificate.
  bool ok = Asn_ParseDer(tree, der, der_length) && Asn_GetChild(tree, 0) != nullptr &&
            X509_SetDerFromAsn(cert, Asn_GetChild(tree, 0));
  Asn_Release(&tree);
  FreeBlock(&der);
  // The return below relies on this release leaving cert null.
  if (!ok) X509_Release(&cert);
  return cert;
}

// Byte comparison that takes the same time wherever the first difference is.
bool EqualInConstantTime(const uint8_t *a, const uint8_t *b, int32_t length) {
  uint8_t difference = 0;
  // XOR is zero only for equal bytes and OR never clears a bit, so one mismatch such as 0x41
  // against 0x43 leaves 0x02 set to the end. Both blocks must hold length bytes; the caller
  // compares the lengths first.
  for (int32_t i = 0; i < length; i++) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

// True when the bytes are a DER SubjectPublicKeyInfo of a key we can import.
bool IsPublicKey(const uint8_t *data, int32_t length) {
  Asn *tree = Asn_Create();
  CryptAsymmetric *key = CryptAsymmetric_Create();
  bool imported = Asn_Parse(tree, data, length) && Asn_GetChild(tree, 0) != nullptr &&
                  CryptAsymmetric_ImportSubjectPublicKeyInfo(key, Asn_GetChild(tree, 0));
  CryptAsymmetric_Release(&key);
  Asn_Release(&tree);
  return imported;
}

// The order decides: a key reference wins over the algorithm, so an HS256 header that also has
// "kid" goes to Jws_VerifyWithKeyReference and not to Jws_VerifyHmac. The store's own key is used
// by the last two choices only when the header names no key.
JwsVerifier ChooseVerifier(Dictionary *header, int32_t algorithm) {
  if (Jws_HasKeyReference(header)) return &Jws_VerifyWithKeyReference;
  if (Jws_IsHmacAlgorithm(algorithm)) return &Jws_VerifyHmac;
  return &Jws_VerifyWithStoreKey;
}

// Usable after a failed Jws_Parse too: that has already emptied the JWS, and freeing an empty one
// does nothing.
bool Fail(JSON *json, JWS *jws, int32_t error) {
  Json_SetError(json, error);
  Jws_Free(jws);
  return false;
}

bool VerifySignature(JWS *jws, CertStore *store, const char *text, int32_t length) {
  int32_t algorithm = JWS_ALG_UNKNOWN;
  // A missing or unknown "alg" ends the check here, before any verifier is chosen.
  if (!Jws_GetAlgorithm(jws->header, &algorithm)) return false;
  // Cuts off the signature text and the dot before it. For "aaaa.bbbb.cc" that is 12 - 2 - 1 = 9,
  // leaving "aaaa.bbbb" as the signed input.
  int32_t input_length = length - jws->signature_text_length - 1;
  if (input_length <= 0) return false;
  JwsVerifier verify = ChooseVerifier(jws->header, algorithm);
  return verify(jws->header, store, algorithm, reinterpret_cast<const uint8_t *>(text),
                input_length, jws->signature, jws->signature_length);
}

} // namespace

// ---- Splitting and decoding ---------------------------------------------------------

bool Jws_DecodeSegment(const char *text, int32_t length, uint8_t **segment,
                       int32_t *segment_length) {
  // On success the caller owns the block, even for an empty segment, which gives a length of 0 and
  // a block holding just the NUL. On failure the outputs stay null and 0.
  KVT_CHECK_POINTER(segment);
  KVT_CHECK_POINTER(segment_length);
  *segment = nullptr;
  *segment_length = 0;
  if (text == nullptr || length < 0) return false;
  // Trailing "=" is optional; what the text implies is counted without it.
  int32_t data_length = length;
  while (data_length > 0 && text[data_length - 1] == '=') data_length--;
  // Each character carries 6 bits, so a single one left over after groups of four cannot form a
  // byte.
  if (data_length % 4 == 1) return false;
  // The other alphabet's "+" and "/" would give one token several spellings.
  for (int32_t i = 0; i < data_length; i++)
    if (text[i] == '+' || text[i] == '/') return false;
  // Two leftover characters add one byte and three add two: 6 characters give 3 + 1 = 4 bytes, 7
  // give 3 + 2 = 5.
  int32_t expected = data_length / 4 * 3 + (data_length % 4 == 0 ? 0 : data_length % 4 - 1);
  // The extra byte holds a terminating NUL that segment_length does not count.
  auto *block = static_cast<uint8_t *>(KVT_ALLOC(static_cast<int64_t>(expected) + 1, MEMORY_ZERO));
  int32_t decoded = 0;
  // An empty segment skips the decoder. Otherwise the decoded count must equal the computed one,
  // so a decoder that stops early or produces fewer bytes is caught.
  if (data_length > 0 &&
      (!Base64_DecodeUrl(text, length, block, expected + 1, &decoded) || decoded != expected)) {
    KVT_FREE(block);
    return false;
  }
  block[expected] = 0;
  *segment = block;
  *segment_length = expected;
  return true;
}

// Expects the text after the header's dot, that is "payload.signature". When the signature fails
// to decode, the payload block stays in jws for the caller to free.
bool Jws_ParseSignedParts(const char *text, int32_t length, JWS *jws) {
  KVT_CHECK_POINTER(jws);
  if (text == nullptr || length < 0) return false;
  const char *dot = FindDot(text, length);
  if (dot == nullptr) return false;
  const char *signature = dot + 1;
  int32_t signature_text_length = length - Span(text, signature);
  if (!Jws_DecodeSegment(text, Span(text, dot), &jws->payload, &jws->payload_length)) return false;
  jws->payload_json_length = jws->payload_length;
  // This counts encoded characters, not decoded bytes, because VerifySignature subtracts it from
  // the token's text length.
  jws->signature_text_length = signature_text_length;
  // A further dot is no Base64url character, so its decoding fails.
  return Jws_DecodeSegment(signature, signature_text_length, &jws->signature,
                           &jws->signature_length);
}

// Expects the text after the header's dot, in four parts (key, iv, ciphertext, tag) or five, with
// the additional part before the ciphertext. Blocks decoded before a failure stay in jws for the
// caller to free.
bool Jws_ParseEncryptedParts(const char *text, int32_t length, JWS *jws) {
  KVT_CHECK_POINTER(jws);
  if (text == nullptr || length < 0) return false;
  const char *end = text + length;
  const char *key_end = FindDot(text, length);
  if (key_end == nullptr) return false;
  const char *iv = key_end + 1;
  const char *iv_end = FindDot(iv, Span(iv, end));
  if (iv_end == nullptr) return false;
  const char *middle = iv_end + 1;
  // Searching from the end finds the tag whether or not the additional part is there.
  const char *tag_dot = FindLastDot(middle, Span(middle, end));
  if (tag_dot == nullptr) return false;
  const char *ciphertext = middle;
  // A dot still left before the tag's dot marks the five-part form: in "k.i.a.c.t" the middle is
  // "a.c" and "a" becomes the additional part, while "k.i.c.t" leaves just "c".
  const char *extra_dot = FindDot(middle, Span(middle, tag_dot));
  if (extra_dot != nullptr) {
    int32_t extra_length = Span(middle, extra_dot);
    // The additional part is kept as its encoded text, NUL-terminated, unlike the other parts,
    // which are decoded.
    jws->additional = static_cast<char *>(KVT_ALLOC(static_cast<int64_t>(extra_length) + 1, MEMORY_ZERO));
    std::memcpy(jws->additional, middle, static_cast<size_t>(extra_length));
    jws->additional_length = extra_length;
    ciphertext = extra_dot + 1;
  }
  return Jws_DecodeSegment(text, Span(text, key_end), &jws->encrypted_key,
                           &jws->encrypted_key_length) &&
         Jws_DecodeSegment(iv, Span(iv, iv_end), &jws->iv, &jws->iv_length) &&
         Jws_DecodeSegment(ciphertext, Span(ciphertext, tag_dot), &jws->ciphertext,
                           &jws->ciphertext_length) &&
         Jws_DecodeSegment(tag_dot + 1, Span(tag_dot + 1, end), &jws->tag, &jws->tag_length);
}

// Overwrites *jws without freeing it, so a JWS that still holds blocks must go through Jws_Free
// first. On failure it is left empty.
bool Jws_Parse(const char *text, int32_t length, JWS *jws) {
  KVT_CHECK_POINTER(jws);
  *jws = JWS{};
  if (text == nullptr || length <= 0) return false;
  const char *dot = FindDot(text, length);
  if (dot == nullptr) return false;
  uint8_t *header_text = nullptr;
  int32_t header_length = 0;
  if (!Jws_DecodeSegment(text, Span(text, dot), &header_text, &header_length)) return false;
  // Stored in jws at once, so each later failure releases it through Jws_Free.
  jws->header = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, jws->header);
  // HeaderObject gives back the same Dictionary when there is nothing to open, which is how a
  // header of only white space or a bare scalar is turned down.
  bool ok = header_length > 0 && Json_ReadBuffer(json, header_text, header_length) &&
            HeaderObject(jws->header) != jws->header; // an object, nothing else
  // Releasing the reader does not touch the attached Dictionary, so the parsed header lives on in
  // jws.
  Json_Release(&json);
  FreeBlock(&header_text);
  const char *rest = dot + 1;
  int32_t rest_length = length - Span(text, rest);
  if (ok && Jws_IsEncrypted(jws)) {
    int32_t segment_length = Span(text, dot);
    // Keeps the header segment as it was encoded, not the decoded JSON.
    jws->protected_header =
        static_cast<char *>(KVT_ALLOC(static_cast<int64_t>(segment_length) + 1, MEMORY_ZERO));
    std::memcpy(jws->protected_header, text, static_cast<size_t>(segment_length));
    jws->protected_header_length = segment_length;
    ok = Jws_ParseEncryptedParts(rest, rest_length, jws);
  } else if (ok) {
    ok = Jws_ParseSignedParts(rest, rest_length, jws);
  }
  if (!ok) Jws_Free(jws);
  return ok;
}

// Works on a partly filled or empty JWS, since each field is tested before it is released, and the
// final reset makes a repeated call harmless.
bool Jws_Free(JWS *jws) {
  KVT_CHECK_POINTER(jws);
  if (jws->header != nullptr) Dictionary_Release(&jws->header);
  FreeText(&jws->protected_header);
  FreeBlock(&jws->payload);
  FreeBlock(&jws->signature);
  FreeBlock(&jws->encrypted_key);
  FreeBlock(&jws->iv);
  FreeText(&jws->additional);
  FreeBlock(&jws->ciphertext);
  FreeBlock(&jws->tag);
  *jws = JWS{};
  return true;
}

bool Jws_IsEncrypted(JWS *jws) {
  KVT_CHECK_POINTER(jws);
  // The mere presence of "enc" selects the encrypted form; its value is not looked at.
  return jws->header != nullptr && Dictionary_HasKey(HeaderObject(jws->header), "enc");
}

bool Jws_HasKeyReference(Dictionary *header) {
  Dictionary *object = HeaderObject(header);
  if (object == nullptr) return false;
  // Presence is enough here too: a "kid" of any value routes the token to
  // Jws_VerifyWithKeyReference.
  for (const char *name : {"x5c", "kid", "x5t", "x5t#S256"})
    if (Dictionary_HasKey(object, name)) return true;
  return false;
}

// ---- Algorithms --------------------------------------------------------------------

int32_t Jws_ParseAlgorithmName(const char *name) {
  if (name == nullptr) return JWS_ALG_UNKNOWN;
  // Letter case is ignored, so "hs256" is accepted as well. A name outside the table, such as
  // "none", yields JWS_ALG_UNKNOWN.
  for (const AlgorithmName &entry : kAlgorithms)
    if (EqualIgnoringAsciiCase(entry.name, name)) return entry.id;
  return JWS_ALG_UNKNOWN;
}

bool Jws_GetAlgorithm(Dictionary *header, int32_t *algorithm) {
  KVT_CHECK_POINTER(algorithm);
  *algorithm = JWS_ALG_UNKNOWN;
  const char *name = nullptr;
  Dictionary *object = HeaderObject(header);
  if (object == nullptr || !Dictionary_GetString(object, "alg", &name)) return false;
  *algorithm = Jws_ParseAlgorithmName(name);
  return *algorithm != JWS_ALG_UNKNOWN;
}

// The hash depends only on the number in the name, not on the key type. Callers must expect null
// for an unknown algorithm.
const HashInterface *Jws_GetHashForAlgorithm(int32_t algorithm) {
  switch (algorithm) {
  case JWS_ALG_HS256:
  case JWS_ALG_RS256:
  case JWS_ALG_ES256: return &Sha256_Interface;
  case JWS_ALG_HS384:
  case JWS_ALG_RS384:
  case JWS_ALG_ES384: return &Sha384_Interface;
  case JWS_ALG_HS512:
  case JWS_ALG_RS512:
  case JWS_ALG_ES512: return &Sha512_Interface;
  default: return nullptr;
  }
}

// Compares addresses, so it recognises only the shared interface objects; a copy with the same
// contents gives JWS_ALG_UNKNOWN.
int32_t Jws_GetRsaAlgorithmForHash(const HashInterface *hash) {
  if (hash == &Sha256_Interface) return JWS_ALG_RS256;
  if (hash == &Sha384_Interface) return JWS_ALG_RS384;
  if (hash == &Sha512_Interface) return JWS_ALG_RS512;
  return JWS_ALG_UNKNOWN;
}

// The number in the name is the hash size, not always the curve size: ES512 goes with the 521-bit
// curve P-521. Algorithms outside the ES family give null.
const char *Jws_GetCurveOid(int32_t algorithm) {
  switch (algorithm) {
  case JWS_ALG_ES256: return "1.2.840.10045.3.1.7";
  case JWS_ALG_ES384: return "1.3.132.0.34";
  case JWS_ALG_ES512: return "1.3.132.0.35";
  default: return nullptr;
  }
}

// This and the two checks below rely on each family's ids being consecutive, in the order 256,
// 384, 512. An id inserted into a range would be taken for a member of that family.
bool Jws_IsHmacAlgorithm(int32_t algorithm) {
  return algorithm >= JWS_ALG_HS256 && algorithm <= JWS_ALG_HS512;
}

bool Jws_IsRsaAlgorithm(int32_t algorithm) {
  return algorithm >= JWS_ALG_RS256 && algorithm <= JWS_ALG_RS512;
}

bool Jws_IsEcdsaAlgorithm(int32_t algorithm) {
  return algorithm >= JWS_ALG_ES256 && algorithm <= JWS_ALG_ES512;
}

// ---- Signature checks ----------------------------------------------------------------

bool Jws_VerifyHmac(Dictionary *header, CertStore *store, int32_t algorithm,
                    const uint8_t *input, int32_t input_length, const uint8_t *signature,
                    int32_t signature_length) {
  (void)header;
  if (!Jws_IsHmacAlgorithm(algorithm)) return false;
  const uint8_t *key = nullptr;
  int32_t key_length = 0;
  if (!CertStore_GetKey(store, &key, &key_length)) return false;
  // Cannot be null here, because the algorithm was checked to be one of the HS family.
  const HashInterface *hash = Jws_GetHashForAlgorithm(algorithm);
  // The signature must be exactly one digest long, 32 bytes for HS256. This also gives
  // EqualInConstantTime two blocks of equal length, so truncated MACs fail.
  if (input == nullptr || input_length < 0 || signature == nullptr ||
      signature_length != hash->DigestSize)
    return false;
  // A public key may be known to anyone, so a MAC made with it would not show who signed the
  // token.
  if (IsPublicKey(key, key_length)) {
    KVT_LOG(3, 0, "JWS HMAC refused: the store's key is a public key");
    return false;
  }
  uint8_t mac[HASH_MAXSIZE];
  if (!Hmac_Compute(hash, input, input_length, key, key_length, mac, sizeof(mac))) return false;
  bool ok = EqualInConstantTime(mac, signature, signature_length);
  std::memset(mac, 0, sizeof(mac));
  return ok;
}

// ---- Reading ---------------------------------------------------------------------

bool Jws_ReadJson(JSON *json, JwsClaims *claims, CertStore *store, const char *text,
                  int32_t length, bool verify) {
  KVT_CHECK_POINTER(json);
  KVT_CHECK_POINTER(store);
  JWS jws{};
  // Form errors give JSON_ERROR_DECODE_SIGNATURE, while a failed signature or claim check gives
  // JSON_ERROR_AUTHENTICATE, so the caller can tell them apart.
  if (!Jws_Parse(text, length, &jws)) return Fail(json, &jws, JSON_ERROR_DECODE_SIGNATURE);
  // Nothing here decrypts the encrypted form.
  if (Jws_IsEncrypted(&jws)) return Fail(json, &jws, JSON_ERROR_DECODE_SIGNATURE);
  // Comes before the payload is read, so with verify set no unverified content reaches the
  // caller's Dictionary. Without verify, both this and the claim checks are skipped.
  if (verify && !VerifySignature(&jws, store, text, length))
    return Fail(json, &jws, JSON_ERROR_AUTHENTICATE);
  // The read begins with its own reset, replacing what the Dictionary held. If the payload is not
  // valid JSON, the reader's own error code stands and the result is false.
  bool ok = Json_ReadBuffer(json, jws.payload, jws.payload_json_length);
  if (ok && verify && !Jws_ValidateClaims(json, claims)) {
    // Empties the Dictionary so that refused claims are not left for the caller. It must precede
    // Fail, because the reset clears the reader state in which Fail records the error.
    Json_Reset(json);
    return Fail(json, &jws, JSON_ERROR_AUTHENTICATE);
  }
  Jws_Free(&jws);
  return ok;
}

// ---- Certificates of a header ------------------------------------------------------------

bool Jws_GetX5cChain(Dictionary *header, X509Chain *chain) {
  // Adds the certificates in list order. A missing "x5c" is false and an empty list is true; when
  // an entry fails, those added before it stay in the chain.
  KVT_CHECK_POINTER(chain);
  Dictionary *list = nullptr;
  if (!Dictionary_GetList(HeaderObject(header), "x5c", &list)) return false;
  DictionaryItem *item = nullptr;
  bool more = Dictionary_GetFirstItem(list, &item);
  while (more) {
    X509 *cert = LoadX5cEntry(list, item);
    if (cert == nullptr || !X509Chain_Add(chain, &cert)) {
      // A certificate that the chain did not accept still belongs to this function. After a
      // successful add it is not released here.
      if (cert != nullptr) X509_Release(&cert);
      return false;
    }
    more = Dictionary_ItemGetNext(list, item, &item);
  }
  return true;
}

bool Jws_GetX5cThumbprint(Dictionary *header, const HashInterface *hash, char *out,
                          int32_t out_size) {
  KVT_CHECK_POINTER(hash);
  KVT_CHECK_POINTER(out);
  if (out_size > 0) out[0] = 0;
  uint8_t *der = nullptr;
  int32_t der_length = 0;
  bool empty = false;
  if (!DecodeFirstX5c(header, &der, &der_length, &empty)) return false;
  // An empty list succeeds with out as the empty string, so true alone does not mean that there is
  // a thumbprint.
  if (empty) return true;
  uint8_t digest[HASH_MAXSIZE];
  int32_t written = 0;
  // The hash covers the decoded DER bytes, not their Base64 text, and the digest is then written
  // in the URL alphabet.
  bool ok = Hash_Compute(hash, der, der_length, digest, sizeof(digest)) &&
            Base64_EncodeUrl(digest, hash->DigestSize, out, out_size, &written);
  FreeBlock(&der);
  // Clears whatever a failed encoding may have left, for instance when out is too small.
  if (!ok && out_size > 0) out[0] = 0;
  return ok;
}
