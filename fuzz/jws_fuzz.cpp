// Signed documents from outside (fetched workflows and catalogs, data
// stores): the compact form split and decoded, the verifier the header
// chooses with an HMAC key store, a thumbprint store (x5c chains) and a JWKS
// store, and the header's x5c thumbprints.
#include <string>
#include <vector>

#include "core/certstorei.h"
#include "core/certstorejwks.h"
#include "core/certstorekey.h"
#include "core/certstorethumbprint.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/jws.h"
#include "core/jwsclaims.h"
#include "core/sha.h"
#include "fuzz/fuzz.h"

namespace {

void Quiet(void *, const char *, ...) {}

// Reads text with verification against store, then without.
void ReadWith(CertStore *store, const std::string &text, JwsClaims *claims) {
  for (bool verify : {true, false}) {
    Dictionary *document = Dictionary_Create();
    JSON *json = Json_Create();
    Json_SetDictionary(json, document);
    Jws_ReadJson(json, claims, store, text.data(), static_cast<int32_t>(text.size()), verify);
    Json_Release(&json);
    Dictionary_Release(&document);
  }
}

} // namespace

KVT_FUZZ_TARGET(jws) {
  if (size > 256 * 1024) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);

  CertStoreKey *key_kind = CertStoreKey_Create();
  CertStoreKey_SetKeyBase64(key_kind, "c2VjcmV0IGtleSBvZiB0aGUgZnV6eiB0YXJnZXQ=");
  CertStore *key_store = CertStoreKey_GetCertStore(key_kind);
  CertStoreKey_Release(&key_kind);

  CertStoreThumbprint *thumbprints = CertStoreThumbprint_Create();
  CertStoreThumbprint_SetLogger(thumbprints, nullptr, Quiet);
  CertStore *thumbprint_store = CertStoreThumbprint_GetCertStore(thumbprints);

  // A set that names every key the same way, so that any reference matches.
  CertStoreJWKS *jwks = CertStoreJWKS_Create();
  Dictionary *set = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, set);
  Json_ReadString(json, R"({"keys":[{"use":"sig","alg":"RS256","kid":"k","n":"AQAB","e":"AQAB"},)"
                        R"({"use":"sig","alg":"ES256","kid":"k","x":"AQAB","y":"AQAB"}]})");
  Json_Release(&json);
  CertStoreJWKS_SetKeys(jwks, set);
  Dictionary_Release(&set);
  CertStore *jwks_store = CertStoreJWKS_GetCertStore(jwks);
  CertStoreJWKS_Release(&jwks);

  uint8_t absent_passes = 1;
  JwsClaims *claims = JwsClaims_Create();
  JwsClaims_AddCheck(claims, &absent_passes, &JwsClaims_CheckExp);
  JwsClaims_AddCheck(claims, &absent_passes, &JwsClaims_CheckNbf);

  for (CertStore *store : {key_store, thumbprint_store, jwks_store}) ReadWith(store, text, claims);

  JWS jws{};
  if (Jws_Parse(text.data(), static_cast<int32_t>(text.size()), &jws)) {
    char out[96];
    Jws_GetX5cThumbprint(jws.header, &Sha256_Interface, out, sizeof(out));
    Jws_HasKeyReference(jws.header);
    Jws_IsEncrypted(&jws);
  }
  Jws_Free(&jws);

  JwsClaims_Release(&claims);
  CertStore_Release(&jwks_store);
  CertStore_Release(&thumbprint_store);
  CertStoreThumbprint_Release(&thumbprints);
  CertStore_Release(&key_store);
  return 0;
}
