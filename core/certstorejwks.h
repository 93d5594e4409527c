// A store backed by a JSON Web Key Set ({"keys": [...]}): FindKey matches a
// JWS header's key reference ("kid", "x5t#S256", "x5t", or the thumbprints of
// its first "x5c" certificate) against the set and builds the public key from
// the key's components; VerifyCertificate trusts a certificate whose
// thumbprint a signing key of the set carries. Only keys with "use" "sig" and
// an "alg" of the request count; the key type and curve follow from "alg".
//
// The set is filled before the record is published and only read afterwards.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct CertStore;
struct Dictionary;
struct HashInterface;
struct X509;

constexpr uint32_t CERTSTOREJWKS_CLASS_ID = 0xd573d6e0;

struct CertStoreJWKS {
  ClassObject header;
  CertStore *store;
  Dictionary *keys;
};

CertStoreJWKS *CertStoreJWKS_Create();
// The store's set becomes equal to jwks.
bool CertStoreJWKS_SetKeys(CertStoreJWKS *kind, Dictionary *jwks);
CertStore *CertStoreJWKS_GetCertStore(CertStoreJWKS *kind);
void CertStoreJWKS_Release(CertStoreJWKS **kind);

// The certificate's thumbprint with hash as Base64url without padding: the
// "x5t" form for SHA-1, "x5t#S256" for SHA-256.
bool X509_GetThumbprintBase64Url(X509 *cert, const HashInterface *hash, char *out,
                                 int32_t out_size);
