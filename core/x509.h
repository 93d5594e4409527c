// One certificate in DER form whose fields are parsed lazily, one field at a
// time when first asked for: serial number, signature algorithm and
// signature, issuer and subject (with the subject's alternative names) and
// the public key. It matches host names (RFC 6125), issuer-and-serial pairs
// and issuers, computes thumbprints and verifies signatures with its key.
//
// A certificate is immutable once loaded, so it may be shared by reference.
// It is parsed and queried on one thread at a time.
#pragma once

#include <cstdint>

#include "core/core-class.h"

struct Asn;
struct BigInt;
struct CryptAsymmetric;
struct Hash;
struct HashInterface;
struct X500;

constexpr uint32_t X509_CLASS_ID = 0x9925eb10;

// Fields of X509_ParseFields.
enum X509Field : int32_t {
  X509_FIELD_SERIAL = 0,
  X509_FIELD_SIGNATURE = 1,
  X509_FIELD_ISSUER = 2,
  X509_FIELD_VALIDITY = 3,
  X509_FIELD_SUBJECT = 4,
  X509_FIELD_PUBLIC_KEY = 5,
  X509_FIELD_COUNT = 6,
};

struct X509 {
  ClassObject header;
  ClassInfo info;               // "X509"
  uint8_t *der;                 // owned copy of the encoding
  int32_t der_length;
  const uint8_t *tbs;           // the TBSCertificate inside der
  int32_t tbs_length;
  const uint8_t *alt_names;     // GeneralNames of the subject alternative names inside der, or null
  int32_t alt_names_length;
  int32_t version;              // 2 for a version 3 certificate, 0 when absent
  BigInt *serial;
  X500 *issuer;
  X500 *subject;
  double not_before;            // UNIX seconds; 0 when not UTCTime
  double not_after;
  const HashInterface *signature_hash;
  const uint8_t *signature;     // signature bits inside der
  int32_t signature_length;
  Asn *tree;                    // parse tree over der, null once freed
  CryptAsymmetric *public_key;  // checked when parsed, imported (bound) on first use
  const uint8_t *public_key_info; // the SubjectPublicKeyInfo inside der
  int32_t public_key_info_length;
  uint32_t parsed;              // bit per X509Field
  bool tree_freed;              // fields not parsed by then stay unavailable
};

// ---- Loading ---------------------------------------------------------------------

X509 *X509_Create();
X509 *X509_AddRef(X509 *cert);
// Drops one reference; the last one clears and frees. Clears *cert.
int32_t X509_Release(X509 **cert);
// Clears, then keeps a private copy. False for length 0.
bool X509_SetDer(X509 *cert, const void *data, int32_t length);
// Clears, then takes over a buffer from the memory layer; the caller's pointer
// and length become null and 0. False for length 0.
bool X509_TakeDer(X509 *cert, uint8_t **buffer, int32_t *length);
// X509_SetDer of a node's whole encoding (a certificate inside PKCS#7 or x5c).
bool X509_SetDerFromAsn(X509 *cert, Asn *node);
// PEM as written in files: a leading BEGIN marker is skipped, CR and LF are
// removed, a trailing END marker is cut; other white space is not removed.
bool X509_ParsePem(X509 *cert, const char *text, int32_t length);
// PEM as the HTTP library reports it: up to the first END marker, every
// character outside 33 to 126 removed.
bool X509_ParsePemText(X509 *cert, const char *text, int32_t length);
void X509_Clear(X509 *cert);

// ---- Fields and queries ------------------------------------------------------------

// Parses one field unless it was parsed before; fields before it are not parsed.
bool X509_ParseFields(X509 *cert, int32_t field);
// Frees the parse tree: parsed fields stay, the others can no longer be parsed.
void X509_FreeParseTree(X509 *cert);
bool X509_GetDer(X509 *cert, const uint8_t **data, int32_t *length);
// The public key (no reference added), or null.
CryptAsymmetric *X509_GetPublicKey(X509 *cert);
bool X509_GetSignatureHash(X509 *cert, const HashInterface **record);
// The digest of the whole DER. Digests shorter than 20 bytes (CRC, MD5) are
// refused: such thumbprints are too weak to name a certificate.
bool X509_GetThumbprint(X509 *cert, const HashInterface *record, uint8_t *out, int32_t out_size);
bool X509_MatchesIssuerAndSerial(X509 *cert, X500 *issuer, BigInt *serial);
// cert's issuer equals candidate's subject.
bool X509_IsIssuedBy(X509 *cert, X509 *candidate);
// RFC 6125: an IP host matches iPAddress entries only; a DNS host matches the
// dNSName entries, or the common name when there are none. "*" stands only
// for a whole left-most label followed by at least two labels.
bool X509_MatchHost(X509 *cert, const char *host);
// Calls fn for every dNSName (as text) until it returns false; false when the
// subject field does not parse.
bool X509_ForEachDnsName(X509 *cert, void *user, bool (*fn)(void *user, const char *name));
void X509_LogDescription(X509 *cert);

// ---- Signatures ----------------------------------------------------------------------

// mode 2: RSA signatures carry a DigestInfo, ECDSA signatures are DER.
bool X509_VerifySignature(X509 *cert, const uint8_t *digest, int32_t digest_length,
                          const uint8_t *signature, int32_t signature_length, int32_t mode,
                          bool log_failure);
bool X509_VerifyWithHash(X509 *cert, Hash *hash, const uint8_t *signature,
                         int32_t signature_length, bool log_failure);
// The signature of cert checks with issuer's key.
bool X509_VerifyIssued(X509 *issuer, X509 *cert);
bool X509_VerifySelfSigned(X509 *cert);
