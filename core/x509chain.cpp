// X509Chain: certificate lists and the issuer walk. The certificates come
// from outside (signatures, headers, servers), so a chain may be long, loop
// or hold certificates that are no authorities; each ends the walk cleanly.
#include "core/x509chain.h"

#include <cstring>

#include "core/asn.h"
#include "core/certstorei.h"
#include "core/core.h"
#include "core/x509.h"

static const char kModule[] = "core/x509chain";

namespace {

// keyUsage bits (RFC 5280 4.2.1.3), as bits of the first content byte.
constexpr uint8_t kKeyUsageDigitalSignature = 0x80;
// Named bits count from the top of the byte: bit 0 is 0x80, and keyCertSign is bit 5, so 0x80 >> 5
// gives 0x04.
constexpr uint8_t kKeyUsageKeyCertSign = 0x04;

// The extensions of one certificate that decide what it may do.
struct Extensions {
  // Becomes true only when the certificate and its extensions were read without error.
  // X509Chain_CanIssue and X509Chain_CanSignCode refuse while it is false.
  bool parsed = false;
  // The encoded number, one below the usual name: 2 means version 3, and 0 means version 1, which
  // leaves the field out.
  int32_t version = 0;
  bool has_basic_constraints = false;
  bool is_ca = false;
  // Kept apart from key_usage because absent and empty differ: without the extension nothing is
  // restricted, while a present one with key_usage 0 permits neither issuing nor signing.
  bool has_key_usage = false;
  uint8_t key_usage = 0;
  bool has_extended_key_usage = false;
  bool code_signing = false;
};

// Gives 0 for a null node, so a missing child fails a tag comparison just as a wrong type does.
uint8_t TagOf(Asn *node) { return node != nullptr ? Asn_GetTag(node) : 0; }

// basicConstraints: SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLen INTEGER OPTIONAL }.
bool ReadBasicConstraints(Asn *value, Extensions *out) {
  Asn *sequence = Asn_GetChild(value, 0);
  if (TagOf(sequence) != 0x30) return false;
  out->has_basic_constraints = true;
  Asn *first = Asn_GetChild(sequence, 0);
  // An empty SEQUENCE has no first child, and one that starts with pathLen has tag 0x02 there;
  // both leave is_ca false. The length is tested before the byte is read.
  out->is_ca = TagOf(first) == 0x01 && Asn_GetLength(first) == 1 && Asn_GetData(first)[0] != 0;
  return true;
}

// keyUsage: BIT STRING, named bits from the top of the first byte.
bool ReadKeyUsage(Asn *value, Extensions *out) {
  Asn *bits = Asn_GetChild(value, 0);
  if (TagOf(bits) != 0x03 || Asn_GetLength(bits) < 1) return false;
  out->has_key_usage = true;
  // The first content byte counts the unused bits, so the flags start at index 1. Content 01 06
  // gives key_usage 0x06, which includes kKeyUsageKeyCertSign but not kKeyUsageDigitalSignature. A
  // lone count byte means no bits are set.
  out->key_usage = Asn_GetLength(bits) >= 2 ? Asn_GetData(bits)[1] : 0;
  return true;
}

// extendedKeyUsage: SEQUENCE OF KeyPurposeId.
bool ReadExtendedKeyUsage(Asn *value, Extensions *out) {
  Asn *sequence = Asn_GetChild(value, 0);
  if (TagOf(sequence) != 0x30) return false;
  out->has_extended_key_usage = true;
  char oid[ASN_OID_TEXT_SIZE];
  for (Asn *purpose = Asn_GetChild(sequence, 0); purpose != nullptr; purpose = purpose->next) {
    if (!Asn_GetOid(purpose, oid, sizeof(oid))) return false;
    // Code signing and anyExtendedKeyUsage. The loop goes on after a match, so a malformed purpose
    // further down still fails the extension.
    if (strcmp(oid, "1.3.6.1.5.5.7.3.3") == 0 || strcmp(oid, "2.5.29.37.0") == 0)
      out->code_signing = true;
  }
  return true;
}

// Reads the version and the three extensions. A malformed extension of the
// three is read as absent-and-refusing: parsed stays false.
Extensions ReadExtensions(X509 *cert) {
  Extensions out;
  const uint8_t *der = nullptr;
  int32_t length = 0;
  if (!X509_GetDer(cert, &der, &length)) return out;
  // Parses into a tree of its own, so the answer does not depend on whether X509_FreeParseTree was
  // called on the certificate.
  Asn *tree = Asn_Create();
  bool ok = Asn_ParseDer(tree, der, length);
  Asn *tbs = Asn_GetChild(Asn_GetChild(tree, 0), 0);
  if (ok && TagOf(tbs) == 0x30) {
    Asn *element = Asn_GetChild(tbs, 0);
    // Tag [0] wraps the version. When it is missing, the first element is already the serial
    // number and version keeps its 0.
    if (TagOf(element) == 0xA0) Asn_GetInt(Asn_GetChild(element, 0), &out.version);
    for (; element != nullptr && ok; element = element->next) {
      // Tag [3] wraps the extension list. A certificate without one still ends with parsed true
      // and every has_ flag false.
      if (TagOf(element) != 0xA3) continue;
      Asn *list = Asn_GetChild(element, 0);
      if (TagOf(list) != 0x30) ok = false;
      for (Asn *extension = Asn_GetChild(list, 0); extension != nullptr && ok;
           extension = extension->next) {
        char oid[ASN_OID_TEXT_SIZE];
        Asn *value = Asn_GetChild(extension, 1);
        // The critical flag is a BOOLEAN that may be left out, so the value is either the second
        // or the third child.
        if (TagOf(value) == 0x01) value = value->next;
        // This shape is required of unknown extensions too, so one malformed entry makes the whole
        // result refusing.
        if (!Asn_GetOid(Asn_GetChild(extension, 0), oid, sizeof(oid)) || TagOf(value) != 0x04) {
          ok = false;
          break;
        }
        // The reader parses an OCTET STRING's content as children when it can.
        if (strcmp(oid, "2.5.29.19") == 0)
          ok = ReadBasicConstraints(value, &out);
        else if (strcmp(oid, "2.5.29.15") == 0)
          ok = ReadKeyUsage(value, &out);
        else if (strcmp(oid, "2.5.29.37") == 0)
          ok = ReadExtendedKeyUsage(value, &out);
      }
    }
    out.parsed = ok;
  }
  Asn_Release(&tree);
  return out;
}

// Returns the chain so the check can be nested in a call, as X509Chain_LoadFromAsn does.
X509Chain *ChainCheck(X509Chain *chain) {
  KVT_CHECK_POINTER(chain);
  return chain;
}

// Compares pointers, not encodings. The walk takes its issuers from the chain's entries, so coming
// back to an entry yields the same pointer.
bool Contains(X509Chain *chain, X509 *cert) {
  for (X509ChainEntry *entry = chain->first; entry != nullptr; entry = entry->next)
    if (entry->cert == cert) return true;
  return false;
}

} // namespace

// ---- List ------------------------------------------------------------------------

X509Chain *X509Chain_Create() {
  return static_cast<X509Chain *>(KVT_ALLOC(sizeof(X509Chain), MEMORY_ZERO));
}

void X509Chain_Release(X509Chain **chain) {
  KVT_CHECK_POINTER(chain);
  if (*chain == nullptr) return;
  X509Chain_Clear(*chain);
  KVT_FREE(*chain);
  *chain = nullptr;
}

bool X509Chain_PushBack(X509Chain *chain, X509 **cert) {
  ChainCheck(chain);
  KVT_CHECK_POINTER(cert);
  KVT_CHECK_POINTER(*cert);
  // MEMORY_ZERO leaves next null, which ends the list at the new entry.
  auto *entry = static_cast<X509ChainEntry *>(KVT_ALLOC(sizeof(X509ChainEntry), MEMORY_ZERO));
  entry->cert = *cert;
  *cert = nullptr;
  if (chain->last != nullptr)
    chain->last->next = entry;
  else
    chain->first = entry;
  chain->last = entry;
  chain->count++;
  return true;
}

bool X509Chain_Add(X509Chain *chain, X509 **cert) { return X509Chain_PushBack(chain, cert); }

void X509Chain_Clear(X509Chain *chain) {
  ChainCheck(chain);
  X509ChainEntry *entry = chain->first;
  while (entry != nullptr) {
    // Read before the entry is freed, because the link is gone afterwards.
    X509ChainEntry *next = entry->next;
    if (entry->cert != nullptr) X509_Release(&entry->cert);
    KVT_FREE(entry);
    entry = next;
  }
  chain->first = chain->last = nullptr;
  chain->count = 0;
}

bool X509Chain_GetFirst(X509Chain *chain, X509 **cert) {
  ChainCheck(chain);
  KVT_CHECK_POINTER(cert);
  *cert = chain->first != nullptr ? chain->first->cert : nullptr;
  return *cert != nullptr;
}

// The certificate handed out has no added reference, so it must not be used after the chain lets
// go of it unless the caller takes one. *cert is null when nothing matches.
bool X509Chain_FindByIssuerAndSerial(X509Chain *chain, X500 *issuer, BigInt *serial,
                                     X509 **cert) {
  ChainCheck(chain);
  KVT_CHECK_POINTER(cert);
  *cert = nullptr;
  for (X509ChainEntry *entry = chain->first; entry != nullptr; entry = entry->next) {
    if (X509_MatchesIssuerAndSerial(entry->cert, issuer, serial)) {
      *cert = entry->cert;
      return true;
    }
  }
  return false;
}

bool X509Chain_FindSigner(X509Chain *chain, X500 *issuer, BigInt *serial, X509 **cert) {
  return X509Chain_FindByIssuerAndSerial(chain, issuer, serial, cert);
}

// Only names are compared; rights and signature are left to X509Chain_VerifyFrom. Several
// certificates can share a subject, and a search is continued by passing entry->next.
X509ChainEntry *X509Chain_FindIssuerOf(X509ChainEntry *from, X509 *cert) {
  KVT_CHECK_POINTER(cert);
  for (X509ChainEntry *entry = from; entry != nullptr; entry = entry->next)
    if (X509_IsIssuedBy(cert, entry->cert)) return entry;
  return nullptr;
}

bool X509Chain_LoadFromAsn(X509Chain *chain, Asn *node) {
  X509Chain_Clear(ChainCheck(chain));
  KVT_CHECK_POINTER(node);
  for (Asn *child = Asn_GetChild(node, 0); child != nullptr; child = child->next) {
    if (Asn_GetChild(child, 0) == nullptr) return true;
    X509 *cert = X509_Create();
    if (!X509_SetDerFromAsn(cert, child)) {
      X509_Release(&cert);
      X509Chain_Clear(chain);
      return false;
    }
    // The chain takes over the reference and cert becomes null, so nothing is left to release
    // here.
    X509Chain_PushBack(chain, &cert);
  }
  return true;
}

// ---- Verification ------------------------------------------------------------------

bool X509Chain_VerifyFrom(X509Chain *chain, X509 *cert, CertStore *store, X509Chain *visited) {
  bool rejected = false;
  if (CertStore_VerifyCertificate(store, cert, &rejected)) return true;
  if (rejected) return false;
  // A root the store does not trust ends the search.
  if (X509_VerifySelfSigned(cert)) return false;
  for (X509ChainEntry *entry = X509Chain_FindIssuerOf(chain->first, cert); entry != nullptr;
       entry = X509Chain_FindIssuerOf(entry->next, cert)) {
    X509 *issuer = entry->cert;
    // A loop fails the whole verification at once.
    if (Contains(visited, issuer)) return false;
    // Marked before rights and signature are tested, so a candidate that fails counts as met too.
    // Every deeper call needs a newly marked certificate, which limits the depth to the number of
    // entries. The added reference is the one visited takes over.
    X509 *mark = X509_AddRef(issuer);
    X509Chain_PushBack(visited, &mark);
    // A matching name proves nothing by itself: the issuer must be allowed to issue, and its key
    // must verify cert's signature. Otherwise the next entry with that subject is tried.
    if (issuer != cert && (!X509Chain_CanIssue(issuer) || !X509_VerifyIssued(issuer, cert)))
      continue;
    // A false from the deeper call leaves this loop running, so another certificate with the same
    // subject, such as a cross-signed one, still gets its turn.
    if (X509Chain_VerifyFrom(chain, issuer, store, visited)) return true;
  }
  return false;
}

bool X509Chain_Verify(X509Chain *chain, X509 *cert, CertStore *store) {
  ChainCheck(chain);
  KVT_CHECK_POINTER(cert);
  KVT_CHECK_POINTER(store);
  // Starts empty for each verification, since marks from an earlier one would look like a loop.
  X509Chain *visited = X509Chain_Create();
  bool result = X509Chain_VerifyFrom(chain, cert, store, visited);
  X509Chain_Release(&visited);
  return result;
}

bool X509Chain_VerifyCertificate(X509Chain *chain, X509 *cert, CertStore *store) {
  return X509Chain_Verify(chain, cert, store);
}

void X509Chain_LogCertificates(X509Chain *chain) {
  ChainCheck(chain);
  for (X509ChainEntry *entry = chain->first; entry != nullptr; entry = entry->next)
    X509_LogDescription(entry->cert);
}

bool X509Chain_LogAll(X509Chain *chain) {
  X509Chain_LogCertificates(chain);
  return true;
}

// ---- Extensions ---------------------------------------------------------------------

bool X509Chain_CanIssue(X509 *cert) {
  KVT_CHECK_POINTER(cert);
  Extensions extensions = ReadExtensions(cert);
  if (!extensions.parsed) return false;
  // Version 1 has no extensions to ask, so a self-signature stands in for basicConstraints. A
  // version 3 certificate without basicConstraints is no authority, even when self-signed.
  bool authority = extensions.is_ca || (extensions.version == 0 && X509_VerifySelfSigned(cert));
  if (!authority) return false;
  return !extensions.has_key_usage || (extensions.key_usage & kKeyUsageKeyCertSign) != 0;
}

bool X509Chain_CanSignCode(X509 *cert) {
  KVT_CHECK_POINTER(cert);
  Extensions extensions = ReadExtensions(cert);
  if (!extensions.parsed) return false;
  // Both extensions restrict only when present: a certificate with neither passes, while one whose
  // extendedKeyUsage names server authentication alone stops here whatever its keyUsage says.
  if (extensions.has_extended_key_usage && !extensions.code_signing) return false;
  return !extensions.has_key_usage || (extensions.key_usage & kKeyUsageDigitalSignature) != 0;
}
