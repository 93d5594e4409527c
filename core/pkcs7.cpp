// PKCS7: the first signer of a SignedData. The structure comes from files
// and packages, so every element is read through the checked ASN.1 reader
// and a missing one is a false result, never a crash.
#include "core/pkcs7.h"

#include <cstdarg>
#include <cstring>

#include "core/asn.h"
#include "core/bigint.h"
#include "core/cryptasymmetric.h"
#include "core/core.h"
#include "core/hash.h"
#include "core/md5.h"
#include "core/x500.h"
#include "core/x509.h"
#include "core/x509chain.h"

static const char kModule[] = "core/pkcs7";

static const char kOidSignedData[] = "1.2.840.113549.1.7.2";
static const char kOidSpcIndirectData[] = "1.3.6.1.4.1.311.2.1.4";
static const char kOidContentType[] = "1.2.840.113549.1.9.3";
static const char kOidMessageDigest[] = "1.2.840.113549.1.9.4";

static void Pkcs7_Destroy(void *object_address);

namespace {

void Pkcs7_LogSink(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

PKCS7 *Pkcs7_Check(PKCS7 *pkcs) {
  KVT_CHECK_CLASS(pkcs, PKCS7_CLASS_ID);
  return pkcs;
}

uint8_t TagOf(Asn *node) { return node != nullptr ? Asn_GetTag(node) : 0; }

// Digests that can be forged (MD5 and the older MD4 and MD2, which the hash
// table does not even know) are refused wherever a signature rests on them.
bool IsWeakDigest(const HashInterface *record) {
  return record == nullptr || record == &Md5_Interface || record->DigestSize < 20;
}

// Signature algorithms naming an MD2, MD4 or MD5 digest.
bool IsWeakSignatureAlgorithm(Asn *algorithm) {
  char oid[ASN_OID_TEXT_SIZE];
  if (!Asn_GetOid(Asn_GetChild(algorithm, 0), oid, sizeof(oid))) return false;
  return strcmp(oid, "1.2.840.113549.1.1.2") == 0 || strcmp(oid, "1.2.840.113549.1.1.3") == 0 ||
         strcmp(oid, "1.2.840.113549.1.1.4") == 0;
}

// The first value of a signed attribute, or null.
Asn *AttributeValue(Asn *attributes, const char *oid) {
  Asn *set = nullptr;
  if (attributes == nullptr || !Asn_FindOid(attributes, oid, 2, &set) || TagOf(set) != 0x31)
    return nullptr;
  return Asn_GetChild(set, 0);
}

void ResetFields(PKCS7 *self) {
  self->version = 0;
  self->content_info = nullptr;
  self->content = nullptr;
  self->signer_version = 0;
  self->digest_hash = nullptr;
  self->digest_encryption = nullptr;
  self->authenticated_attributes = nullptr;
  self->encrypted_digest = nullptr;
  self->unauthenticated_attributes = nullptr;
  self->message_digest = nullptr;
  X509Chain_Clear(self->chain);
  Asn_Clear(self->tree);
}

// The first SignerInfo of the set.
bool ReadSigner(PKCS7 *self, Asn *signer) {
  Asn *identifier = Asn_GetChild(signer, 1);
  Asn *algorithm = Asn_GetChild(signer, 2);
  char oid[ASN_OID_TEXT_SIZE];
  if (!Asn_GetInt(Asn_GetChild(signer, 0), &self->signer_version) ||
      TagOf(identifier) != 0x30 || !X500_Parse(self->issuer, Asn_GetChild(identifier, 0)) ||
      !Asn_GetBigInt(Asn_GetChild(identifier, 1), self->serial) ||
      !Asn_GetOid(Asn_GetChild(algorithm, 0), oid, sizeof(oid)))
    return false;
  self->digest_hash = Hash_GetInterfaceByOid(oid);
  if (self->digest_hash == nullptr) return false;
  int32_t position = 3;
  Asn *attributes = Asn_GetChild(signer, 3);
  if (TagOf(attributes) == 0xA0) {
    self->authenticated_attributes = attributes;
    position = 4;
  }
  self->digest_encryption = Asn_GetChild(signer, position);
  self->encrypted_digest = Asn_GetChild(signer, position + 1);
  if (TagOf(self->encrypted_digest) != 0x04) self->encrypted_digest = nullptr;
  Asn *unauthenticated = Asn_GetChild(signer, position + 2);
  if (TagOf(unauthenticated) == 0xA1) self->unauthenticated_attributes = unauthenticated;
  return true;
}

// The digest the signature covers: Authenticode's DigestInfo digest, else
// the messageDigest attribute.
void FindMessageDigest(PKCS7 *self) {
  Asn *indirect = nullptr;
  if (Asn_FindOid(self->content_info, kOidSpcIndirectData, 1, &indirect)) {
    Asn *digest = Asn_GetChild(Asn_GetChild(Asn_GetChild(indirect, 0), 1), 1);
    if (TagOf(digest) == 0x04) self->message_digest = digest;
    return;
  }
  Asn *digest = AttributeValue(self->authenticated_attributes, kOidMessageDigest);
  if (TagOf(digest) == 0x04) self->message_digest = digest;
}

bool ReadSignedData(PKCS7 *self) {
  Asn *wrapper = nullptr;
  Asn *content_info = Asn_GetChild(self->tree, 0);
  if (TagOf(content_info) != 0x30 || !Asn_FindOid(content_info, kOidSignedData, 1, &wrapper) ||
      TagOf(wrapper) != 0xA0)
    return false;
  Asn *signed_data = Asn_GetChild(wrapper, 0);
  if (TagOf(signed_data) != 0x30 || !Asn_GetInt(Asn_GetChild(signed_data, 0), &self->version))
    return false;
  Asn *encapsulated = Asn_GetChild(signed_data, 2);
  if (TagOf(encapsulated) != 0x30 || TagOf(Asn_GetChild(encapsulated, 0)) != 0x06) return false;
  self->content_info = encapsulated;
  Asn *content = Asn_GetChild(encapsulated, 1);
  if (TagOf(content) == 0xA0) self->content = content;
  int32_t position = 3;
  Asn *certificates = Asn_GetChild(signed_data, 3);
  if (TagOf(certificates) == 0xA0) {
    if (!X509Chain_LoadFromAsn(self->chain, certificates)) return false;
    position = 4;
  }
  if (TagOf(Asn_GetChild(signed_data, position)) == 0xA1) position++;
  Asn *signers = Asn_GetChild(signed_data, position);
  Asn *first = Asn_GetChild(signers, 0);
  if (TagOf(signers) == 0x31 && first != nullptr && !ReadSigner(self, first)) return false;
  FindMessageDigest(self);
  return true;
}

// Finds the signer, checks what it may do and chains it to the store.
bool VerifySigner(PKCS7 *self, CertStore *store, X509 **signer) {
  if (self->digest_hash == nullptr) {
    Pkcs7_LogError(self, "Missing signer info hash type");
    return false;
  }
  if (IsWeakDigest(self->digest_hash) || IsWeakSignatureAlgorithm(self->digest_encryption)) {
    Pkcs7_LogError(self, "Unsupported digest algorithm %s", self->digest_hash->Name);
    return false;
  }
  if (self->encrypted_digest == nullptr) {
    Pkcs7_LogError(self, "Missing encrypted digest");
    return false;
  }
  if (!X509Chain_FindSigner(self->chain, self->issuer, self->serial, signer)) {
    Pkcs7_LogError(self, "Signer info certificate not found in chain");
    return false;
  }
  // Any certificate under a trusted root would otherwise sign code.
  if (!X509Chain_CanSignCode(*signer)) {
    Pkcs7_LogError(self, "Signer certificate is not allowed to sign code");
    return false;
  }
  if (!X509Chain_VerifyCertificate(self->chain, *signer, store)) {
    Pkcs7_LogError(self, "Unable to verify certificate chain");
    X509Chain_LogAll(self->chain);
    return false;
  }
  return true;
}

bool VerifyEncryptedDigest(PKCS7 *self, X509 *signer, const uint8_t *digest) {
  if (X509_VerifySignature(signer, digest, self->digest_hash->DigestSize,
                           Asn_GetData(self->encrypted_digest),
                           Asn_GetLength(self->encrypted_digest), CRYPT_VERIFY_DIGEST_INFO, false))
    return true;
  Pkcs7_LogError(self, "Encrypted digest verification failed");
  Pkcs7_LogError(self, "Failed to verify signature");
  return false;
}

// The digest of the encapsulated content's octets (for Authenticode the
// SpcIndirectDataContent without its identifier and length, RFC 5652 5.4).
bool HashContent(PKCS7 *self, uint8_t *digest) {
  Asn *inner = Asn_GetChild(self->content, 0);
  if (inner == nullptr ||
      !Hash_Compute(self->digest_hash, Asn_GetData(inner), Asn_GetLength(inner), digest,
                    HASH_MAXSIZE)) {
    Pkcs7_LogError(self, "Content hash generate failed");
    return false;
  }
  return true;
}

// RFC 5652 5.4: signed attributes must name the content's type and carry
// its digest; otherwise the signature would move onto other content.
bool VerifyBinding(PKCS7 *self) {
  Asn *attributes = self->authenticated_attributes;
  Asn *type = AttributeValue(attributes, kOidContentType);
  Asn *own = Asn_GetChild(self->content_info, 0);
  if (TagOf(type) != 0x06 || Asn_GetLength(type) != Asn_GetLength(own) ||
      memcmp(Asn_GetData(type), Asn_GetData(own), static_cast<size_t>(Asn_GetLength(own))) != 0) {
    Pkcs7_LogError(self, "Content type attribute doesn't match content");
    return false;
  }
  Asn *digest = AttributeValue(attributes, kOidMessageDigest);
  if (TagOf(digest) != 0x04) {
    Pkcs7_LogError(self, "Missing message digest attribute");
    return false;
  }
  if (self->content == nullptr) return true; // detached: compared with the caller's digest
  uint8_t computed[HASH_MAXSIZE];
  if (!HashContent(self, computed)) return false;
  if (Asn_GetLength(digest) != self->digest_hash->DigestSize ||
      memcmp(computed, Asn_GetData(digest), static_cast<size_t>(Asn_GetLength(digest))) != 0) {
    Pkcs7_LogError(self, "Message digest attribute doesn't match content");
    return false;
  }
  return true;
}

// The signature over the signed attributes, hashed with the SET OF
// identifier as CMS prescribes; without attributes, over the content.
bool VerifyAttributes(PKCS7 *self, X509 *signer) {
  uint8_t digest[HASH_MAXSIZE];
  Asn *attributes = self->authenticated_attributes;
  if (attributes == nullptr) {
    if (self->content == nullptr) {
      Pkcs7_LogError(self, "Missing content info");
      return false;
    }
    return HashContent(self, digest) && VerifyEncryptedDigest(self, signer, digest);
  }
  const int32_t data_size = Asn_GetRawLength(attributes);
  KVT_ASSERT(data_size > 0, "Invalid content asn1 node size", "data_size > 0");
  static const uint8_t kSetOf = 0x31;
  Hash *hash = Hash_Create();
  bool hashed = Hash_SetInterface(hash, self->digest_hash) &&
                Hash_Update(hash, &kSetOf, 1, nullptr) &&
                Hash_Update(hash, Asn_GetRaw(attributes) + 1, data_size - 1, nullptr) &&
                Hash_Final(hash, digest, sizeof(digest));
  Hash_Release(&hash);
  if (!hashed) {
    Pkcs7_LogError(self, "Content hash generate failed");
    return false;
  }
  return VerifyEncryptedDigest(self, signer, digest) && VerifyBinding(self);
}

bool CompareMessageDigest(PKCS7 *self, const uint8_t *digest) {
  const int32_t size = self->digest_hash->DigestSize;
  const uint8_t *stored = nullptr;
  int32_t stored_length = 0;
  uint8_t content_digest[HASH_MAXSIZE];
  if (self->message_digest != nullptr) {
    stored = Asn_GetData(self->message_digest);
    stored_length = Asn_GetLength(self->message_digest);
  } else if (self->authenticated_attributes == nullptr && self->content != nullptr) {
    // Embedded content signed without attributes: its own digest is the one signed.
    if (!HashContent(self, content_digest)) return false;
    stored = content_digest;
    stored_length = size;
  }
  if (stored_length != size) {
    Pkcs7_LogError(self, "Digest size doesn't match content hash size (%d:%d)", size, stored_length);
    return false;
  }
  if (memcmp(digest, stored, static_cast<size_t>(size)) != 0) {
    Pkcs7_LogError(self, "Verification failed");
    return false;
  }
  return true;
}

} // namespace

PKCS7 *Pkcs7_Create() {
  PKCS7 *self = KVT_CLASS_CREATE(PKCS7, PKCS7_CLASS_ID, Pkcs7_Destroy);
  self->info.object = self;
  self->info.class_name = "PKCS7";
  self->info.log_level = -1;
  self->info.output = Pkcs7_LogSink;
  self->chain = X509Chain_Create();
  self->issuer = X500_Create();
  self->serial = BigInt_Create();
  self->tree = Asn_Create();
  return self;
}

int32_t Pkcs7_Release(PKCS7 **pkcs) {
  KVT_CHECK_POINTER(pkcs);
  Pkcs7_Check(*pkcs);
  return Class_Release(pkcs);
}

static void Pkcs7_Destroy(void *object_address) {
  PKCS7 **address = static_cast<PKCS7 **>(object_address);
  PKCS7 *self = Pkcs7_Check(*address);
  X509Chain_Release(&self->chain);
  X500_Release(&self->issuer);
  BigInt_Delete(&self->serial);
  Asn_Release(&self->tree);
  KVT_FREE(self->der);
  self->header.ClassId = 0;
  KVT_FREE(self);
  *address = nullptr;
}

bool Pkcs7_Parse(PKCS7 *pkcs, const void *der, int32_t length) {
  PKCS7 *self = Pkcs7_Check(pkcs);
  if (der == nullptr || length <= 0) return false;
  ResetFields(self);
  KVT_FREE(self->der);
  self->der = static_cast<uint8_t *>(KVT_ALLOC(length, 0));
  memcpy(self->der, der, static_cast<size_t>(length));
  self->der_length = length;
  if (!Asn_Parse(self->tree, self->der, length) || !ReadSignedData(self)) {
    ResetFields(self);
    return false;
  }
  return true;
}

const HashInterface *Pkcs7_GetDigestHash(PKCS7 *pkcs) { return Pkcs7_Check(pkcs)->digest_hash; }

bool Pkcs7_HasNoSignedAttributes(PKCS7 *pkcs) {
  PKCS7 *self = Pkcs7_Check(pkcs);
  return self->content == nullptr && self->authenticated_attributes == nullptr;
}

bool Pkcs7_VerifyDigest(PKCS7 *pkcs, CertStore *store, const uint8_t *digest, int32_t length) {
  PKCS7 *self = Pkcs7_Check(pkcs);
  KVT_CHECK_POINTER(store);
  KVT_CHECK_POINTER(digest);
  X509 *signer = nullptr;
  if (!VerifySigner(self, store, &signer)) return false;
  if (length < self->digest_hash->DigestSize) {
    Pkcs7_LogError(self, "Encrypted digest incorrect size");
    return false;
  }
  // A detached signature without attributes signs the caller's digest itself.
  if (Pkcs7_HasNoSignedAttributes(self)) return VerifyEncryptedDigest(self, signer, digest);
  return VerifyAttributes(self, signer) && CompareMessageDigest(self, digest);
}

bool Pkcs7_VerifyContent(PKCS7 *pkcs, CertStore *store, const void *content, int32_t length) {
  PKCS7 *self = Pkcs7_Check(pkcs);
  KVT_CHECK_POINTER(store);
  if (length > 0) KVT_CHECK_POINTER(content);
  X509 *signer = nullptr;
  if (!VerifySigner(self, store, &signer)) return false;
  uint8_t digest[HASH_MAXSIZE];
  if (!Hash_Compute(self->digest_hash, length > 0 ? content : "", length, digest, sizeof(digest))) {
    Pkcs7_LogError(self, "Content hash generate failed");
    return false;
  }
  if (Pkcs7_HasNoSignedAttributes(self)) return VerifyEncryptedDigest(self, signer, digest);
  return VerifyAttributes(self, signer) && CompareMessageDigest(self, digest);
}

void Pkcs7_LogError(PKCS7 *pkcs, const char *format, ...) {
  PKCS7 *self = Pkcs7_Check(pkcs);
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&self->info, 0, format, args);
  va_end(args);
}
