// The JWKS store's lookups: the first signing key of the requested algorithm
// whose member equals the reference, its components imported into a key.
#include "core/certstorejwks.h"

#include <cstring>

#include "core/base64.h"
#include "core/bigint.h"
#include "core/certstorei.h"
#include "core/core.h"
#include "core/cryptasymmetric.h"
#include "core/dictionary.h"
#include "core/ecdsa.h"
#include "core/hash.h"
#include "core/jws.h"
#include "core/rsa.h"
#include "core/sha.h"
#include "core/x509.h"

static const char kModule[] = "core/certstorejwks";

namespace {

// The largest component read: an RSA modulus of 16384 bits. Longer texts
// are no key of ours and would only cost memory.
constexpr int32_t kMaxComponentBytes = 2048;
// Room for a Base64url SHA-512 digest and its NUL.
constexpr int32_t kThumbprintTextSize = 96;

void Delete(void *object_address) {
  auto **self = static_cast<CertStoreJWKS **>(object_address);
  Dictionary_Release(&(*self)->keys);
  CertStore_Free(&(*self)->store);
  KVT_FREE(*self);
  *self = nullptr;
}

CertStore *AddRefSlot(CertStore *store, void *user) {
  Class_AddRef(user);
  return store;
}

void ReleaseSlot(CertStore **store, void *user) {
  auto *self = static_cast<CertStoreJWKS *>(user);
  KVT_RELEASE_CLASS(&self, CERTSTOREJWKS_CLASS_ID);
  *store = nullptr;
}

bool TextEquals(Dictionary *dict, const char *name, const char *value) {
  const char *text = nullptr;
  return Dictionary_GetString(dict, name, &text) && std::strcmp(text, value) == 0;
}

// The first key that signs with algorithm and whose member is value.
Dictionary *FindJwk(Dictionary *set, int32_t algorithm, const char *member, const char *value) {
  Dictionary *keys = nullptr;
  if (!Dictionary_GetList(set, "keys", &keys)) return nullptr;
  int32_t count = Dictionary_GetCount(keys);
  for (int32_t i = 0; i < count; i++) {
    Dictionary *jwk = nullptr;
    const char *alg = nullptr;
    if (!Dictionary_GetDictionaryAtIndex(keys, i, &jwk)) continue;
    if (!TextEquals(jwk, "use", "sig") || !Dictionary_GetString(jwk, "alg", &alg) ||
        Jws_ParseAlgorithmName(alg) != algorithm)
      continue;
    if (TextEquals(jwk, member, value)) return jwk;
  }
  return nullptr;
}

// A Base64url member as an unsigned big-endian number.
bool ReadComponent(Dictionary *jwk, const char *name, BigInt *value) {
  BigInt_Clear(value);
  const char *text = nullptr;
  int32_t length = 0;
  if (!Dictionary_GetText(jwk, name, &text, &length) || length <= 0 ||
      length > kMaxComponentBytes * 4 / 3 + 4)
    return false;
  uint8_t bytes[kMaxComponentBytes + 3];
  int32_t decoded = 0;
  if (!Base64_DecodeUrl(text, length, bytes, sizeof(bytes), &decoded) || decoded <= 0 ||
      decoded > kMaxComponentBytes)
    return false;
  BigInt_FromBytes(value, bytes, decoded);
  return true;
}

// The key's components into key, bound to the record the algorithm names.
bool ImportJwk(CryptAsymmetric *key, int32_t algorithm, Dictionary *jwk) {
  const char *first = Jws_IsEcdsaAlgorithm(algorithm) ? "x" : "e";
  const char *second = Jws_IsEcdsaAlgorithm(algorithm) ? "y" : "n";
  if (!Jws_IsEcdsaAlgorithm(algorithm) && !Jws_IsRsaAlgorithm(algorithm)) return false;
  BigInt *a = BigInt_Create();
  BigInt *b = BigInt_Create();
  bool ok = ReadComponent(jwk, first, a) && ReadComponent(jwk, second, b) &&
            CryptAsymmetric_SetPublicKeyComponents(key, a, b);
  BigInt_Delete(&a);
  BigInt_Delete(&b);
  return ok;
}

// A fresh key object bound to the algorithm's record (and curve).
bool BindKey(CryptAsymmetric *key, int32_t algorithm) {
  if (!Jws_IsEcdsaAlgorithm(algorithm)) return CryptAsymmetric_SetInterface(key, &Rsa_Interface);
  return CryptAsymmetric_SetInterface(key, &Ecdsa_Interface) &&
         CryptAsymmetric_SetCurve(key, Jws_GetCurveOid(algorithm));
}

// One reference tried: the matching key imported into a freshly bound key.
bool TryReference(Dictionary *set, CryptAsymmetric *key, int32_t algorithm, const char *member,
                  const char *value) {
  Dictionary *jwk = FindJwk(set, algorithm, member, value);
  return jwk != nullptr && BindKey(key, algorithm) && ImportJwk(key, algorithm, jwk);
}

bool TryHeaderMember(Dictionary *set, Dictionary *header, CryptAsymmetric *key,
                     int32_t algorithm, const char *member) {
  const char *value = nullptr;
  return Dictionary_GetString(header, member, &value) &&
         TryReference(set, key, algorithm, member, value);
}

bool TryX5c(Dictionary *set, Dictionary *header, CryptAsymmetric *key, int32_t algorithm) {
  if (!Dictionary_HasKey(header, "x5c")) return false;
  char thumbprint[kThumbprintTextSize];
  if (Jws_GetX5cThumbprint(header, &Sha256_Interface, thumbprint, sizeof(thumbprint)) &&
      thumbprint[0] != 0 && TryReference(set, key, algorithm, "x5t#S256", thumbprint))
    return true;
  return Jws_GetX5cThumbprint(header, &Sha1_Interface, thumbprint, sizeof(thumbprint)) &&
         thumbprint[0] != 0 && TryReference(set, key, algorithm, "x5t", thumbprint);
}

bool FindKeySlot(CertStore *, void *user, Dictionary *header, CryptAsymmetric **key,
                 bool *rejected) {
  auto *self = static_cast<CertStoreJWKS *>(user);
  *rejected = false;
  int32_t algorithm = JWS_ALG_UNKNOWN;
  if (header == nullptr || !Jws_GetAlgorithm(header, &algorithm)) return false;
  Dictionary *object = Dictionary_Unwrap(header);
  Dictionary *set = Dictionary_Unwrap(self->keys);
  CryptAsymmetric *found = CryptAsymmetric_Create();
  bool ok = TryHeaderMember(set, object, found, algorithm, "kid") ||
            TryHeaderMember(set, object, found, algorithm, "x5t#S256") ||
            TryHeaderMember(set, object, found, algorithm, "x5t") ||
            TryX5c(set, object, found, algorithm);
  if (!ok) CryptAsymmetric_Release(&found);
  *key = found;
  return ok;
}

bool VerifyCertificateSlot(CertStore *, void *user, X509 *cert, bool *rejected) {
  auto *self = static_cast<CertStoreJWKS *>(user);
  *rejected = false;
  const HashInterface *hash = nullptr;
  if (cert == nullptr || !X509_GetSignatureHash(cert, &hash)) return false;
  int32_t algorithm = Jws_GetRsaAlgorithmForHash(hash);
  if (algorithm == JWS_ALG_UNKNOWN) return false;
  Dictionary *set = Dictionary_Unwrap(self->keys);
  char thumbprint[kThumbprintTextSize];
  if (X509_GetThumbprintBase64Url(cert, &Sha256_Interface, thumbprint, sizeof(thumbprint)) &&
      FindJwk(set, algorithm, "x5t#S256", thumbprint) != nullptr)
    return true;
  return X509_GetThumbprintBase64Url(cert, &Sha1_Interface, thumbprint, sizeof(thumbprint)) &&
         FindJwk(set, algorithm, "x5t", thumbprint) != nullptr;
}

} // namespace

CertStoreJWKS *CertStoreJWKS_Create() {
  auto *self = KVT_CLASS_CREATE(CertStoreJWKS, CERTSTOREJWKS_CLASS_ID, &Delete);
  self->keys = Dictionary_Create();
  self->store = CertStore_CreateFor(self, &AddRefSlot, &ReleaseSlot, &VerifyCertificateSlot,
                                    &FindKeySlot);
  return self;
}

bool CertStoreJWKS_SetKeys(CertStoreJWKS *kind, Dictionary *jwks) {
  KVT_CHECK_CLASS(kind, CERTSTOREJWKS_CLASS_ID);
  KVT_CHECK_POINTER(jwks);
  Dictionary_Sync(kind->keys, jwks, nullptr, nullptr);
  return true;
}

CertStore *CertStoreJWKS_GetCertStore(CertStoreJWKS *kind) {
  KVT_CHECK_CLASS(kind, CERTSTOREJWKS_CLASS_ID);
  Class_AddRef(kind);
  return kind->store;
}

void CertStoreJWKS_Release(CertStoreJWKS **kind) {
  KVT_RELEASE_CLASS(kind, CERTSTOREJWKS_CLASS_ID);
}

bool X509_GetThumbprintBase64Url(X509 *cert, const HashInterface *hash, char *out,
                                 int32_t out_size) {
  KVT_CHECK_POINTER(hash);
  KVT_CHECK_POINTER(out);
  if (out_size > 0) out[0] = 0;
  uint8_t digest[HASH_MAXSIZE];
  int32_t written = 0;
  return X509_GetThumbprint(cert, hash, digest, sizeof(digest)) &&
         Base64_EncodeUrl(digest, hash->DigestSize, out, out_size, &written);
}
