// A store that trusts certificates by thumbprint (the digest of their DER).
// Two roles, one mechanism: a trust store filled with configured Base64
// thumbprints, and the HTTP layer's cache of server certificates whose chain
// was verified, each trusted until its lifetime ends. Its FindKey answers a
// JWS header whose "x5c" chain reaches a certificate it trusts.
//
// Reference-counted on its own (not a class object). The configured set is
// filled before the record is published and only read afterwards; the
// verified map is locked, because the threads of HTTP checks share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/core-class.h"

struct CertStore;
struct Dictionary;
struct X509;

struct CertStoreThumbprint {
  ClassInfo info;                   // "CertStoreThumbprint"
  std::atomic<int32_t> references;  // 1 at construction
  CertStore *store;
  int32_t capacity;                 // of the verified map
  int32_t lifetime;                 // seconds a verified entry stays trusted
  std::unordered_set<std::string> trusted;           // raw digests
  std::unordered_map<std::string, double> verified;  // digest -> expiry (monotonic seconds)
  std::mutex verified_lock;
};

CertStoreThumbprint *CertStoreThumbprint_Create();
void CertStoreThumbprint_Construct(CertStoreThumbprint *object, int32_t capacity,
                                   int32_t lifetime_seconds);
void CertStoreThumbprint_Destruct(CertStoreThumbprint *object);
CertStoreThumbprint *CertStoreThumbprint_AddRef(CertStoreThumbprint *store);
// Destructs and frees with the last reference; the new count.
int32_t CertStoreThumbprint_Unref(CertStoreThumbprint *store);
CertStore *CertStoreThumbprint_GetCertStore(CertStoreThumbprint *store);
void CertStoreThumbprint_Release(CertStoreThumbprint **store);
// The store's messages go to owner's function (null: the program log).
void CertStoreThumbprint_SetLogger(CertStoreThumbprint *store, void *owner,
                                   ClassOutputFunc output);
// Adds the Base64 thumbprints of a level's items (SHA-1, SHA-256, SHA-384,
// SHA-512 sizes); true when at least one was added.
bool CertStoreThumbprint_AddThumbprints(CertStoreThumbprint *store, Dictionary *thumbprints);
// The trust decision. The store never gives a final no (*rejected false).
bool CertStoreThumbprint_IsTrusted(CertStoreThumbprint *store, X509 *cert, bool try_other_hashes,
                                   bool *rejected);
// Trusts cert until now + lifetime; an existing entry keeps its expiry.
bool CertStoreThumbprint_AddVerified(CertStoreThumbprint *store, X509 *cert);
// Drops expired entries, then evicts the soonest to expire while full.
void CertStoreThumbprint_Purge(CertStoreThumbprint *store);
