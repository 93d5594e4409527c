// The certificates that came with something to verify (a PKCS#7 set, an x5c
// list, a server's certificates, one certificate from a file), in the order
// they came, and the walk that links a certificate to one a store trusts.
//
// The walk links certificates by names and signatures, and it lets only
// certification authorities issue: an issuer needs basicConstraints cA (or
// must be a self-signed version 1 certificate) and, when it has keyUsage,
// keyCertSign. Validity periods, path lengths and revocation are the store's
// business.
#pragma once

#include <cstdint>

struct Asn;
struct BigInt;
struct CertStore;
struct X500;
struct X509;

struct X509ChainEntry {
  X509 *cert; // one reference owned by the chain
  X509ChainEntry *next;
};

// Plain object owned by its creator.
struct X509Chain {
  X509ChainEntry *first;
  X509ChainEntry *last;
  int32_t count;
};

X509Chain *X509Chain_Create();
// Releases every certificate, frees the chain and clears *chain.
void X509Chain_Release(X509Chain **chain);
// Appends, taking over the caller's reference (*cert becomes null).
bool X509Chain_Add(X509Chain *chain, X509 **cert);
bool X509Chain_PushBack(X509Chain *chain, X509 **cert);
void X509Chain_Clear(X509Chain *chain);
// The first certificate, without a reference; false and null when empty.
bool X509Chain_GetFirst(X509Chain *chain, X509 **cert);
// The first certificate with this issuer name and serial number.
bool X509Chain_FindSigner(X509Chain *chain, X500 *issuer, BigInt *serial, X509 **cert);
bool X509Chain_FindByIssuerAndSerial(X509Chain *chain, X500 *issuer, BigInt *serial, X509 **cert);
// The first entry from 'from' on whose subject is cert's issuer, or null.
X509ChainEntry *X509Chain_FindIssuerOf(X509ChainEntry *from, X509 *cert);
// Empties the chain, then loads each child of a certificate SET in order; a
// child without children of its own ends the set. A child that does not load
// empties the chain and gives false.
bool X509Chain_LoadFromAsn(X509Chain *chain, Asn *node);
// True when a path of issuers from cert inside the chain ends at a
// certificate the store trusts. A store's final refusal, an untrusted
// self-signed certificate and a certificate met twice end it with false.
bool X509Chain_Verify(X509Chain *chain, X509 *cert, CertStore *store);
bool X509Chain_VerifyCertificate(X509Chain *chain, X509 *cert, CertStore *store);
// One step of the walk with the certificates visited so far.
bool X509Chain_VerifyFrom(X509Chain *chain, X509 *cert, CertStore *store, X509Chain *visited);
bool X509Chain_LogAll(X509Chain *chain);
void X509Chain_LogCertificates(X509Chain *chain);

// ---- Extensions -------------------------------------------------------------------

// cert may issue certificates: basicConstraints with cA true, or a
// self-signed version 1 certificate; and keyCertSign when keyUsage is present.
bool X509Chain_CanIssue(X509 *cert);
// cert may sign code: code signing or anyExtendedKeyUsage when it has an
// extendedKeyUsage, digitalSignature when it has a keyUsage.
bool X509Chain_CanSignCode(X509 *cert);
