// PKCS#7 / CMS SignedData (RFC 2315, RFC 5652): reads the first signer of a
// signature and verifies it against a digest the caller computed over
// content held elsewhere (an Authenticode image digest, a code-directory
// digest) or against the content bytes themselves.
//
// Verification means: the signer's certificate is in the signature's own
// set, may sign code and chains to the store; the signer's key verifies the
// signed attributes; the attributes name the content's type and digest; and
// the signed digest equals the caller's. MD5, MD4 and MD2 digests are refused.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct Asn;
struct BigInt;
struct CertStore;
struct HashInterface;
struct X500;
struct X509Chain;

constexpr uint32_t PKCS7_CLASS_ID = 0x28edb31f;

struct PKCS7 {
  ClassObject header;
  ClassInfo info; // "PKCS7"
  // SignedData
  int32_t version;
  Asn *content_info;    // encapsulated content info
  Asn *content;         // its [0] content, or null
  X509Chain *chain;
  // first SignerInfo
  int32_t signer_version;
  const HashInterface *digest_hash;
  X500 *issuer;
  BigInt *serial;
  Asn *digest_encryption;
  Asn *authenticated_attributes; // or null
  Asn *encrypted_digest;
  Asn *unauthenticated_attributes; // or null
  // The digest the signature covers (Authenticode's, or the messageDigest attribute).
  Asn *message_digest;
  Asn *tree;
  uint8_t *der; // owned copy the tree points into
  int32_t der_length;
};

PKCS7 *Pkcs7_Create();
// The last reference frees everything. Clears *pkcs.
int32_t Pkcs7_Release(PKCS7 **pkcs);
// Copies and reads a ContentInfo holding SignedData; false when a required
// element is missing or malformed.
bool Pkcs7_Parse(PKCS7 *pkcs, const void *der, int32_t length);
// The signer's digest algorithm, or null.
const HashInterface *Pkcs7_GetDigestHash(PKCS7 *pkcs);
// True when there is neither encapsulated content nor signed attributes.
bool Pkcs7_HasNoSignedAttributes(PKCS7 *pkcs);
// Verification against a digest of the signed content (the buffer holds at
// least the signer's digest size).
bool Pkcs7_VerifyDigest(PKCS7 *pkcs, CertStore *store, const uint8_t *digest, int32_t length);
// Verification against the signed content itself.
bool Pkcs7_VerifyContent(PKCS7 *pkcs, CertStore *store, const void *content, int32_t length);
// A DEBUG line through the object's logger.
void Pkcs7_LogError(PKCS7 *pkcs, const char *format, ...);
