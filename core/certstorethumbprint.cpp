// Thumbprint trust: configured digests, a cache of verified certificates with
// expiry, and the x5c key lookup through a chain walk to this store.
#include "core/certstorethumbprint.h"

#include <cstdarg>
#include <new>

#include "core/base64.h"
#include "core/certstorei.h"
#include "core/core.h"
#include "core/cryptasymmetric.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/jws.h"
#include "core/linux/clock.h"
#include "core/sha.h"
#include "core/x509.h"
#include "core/x509chain.h"

// Decides trust by looking up certificate digests in two places: a bounded map of verified
// certificates with an expiry, and a set of configured thumbprints without one.
// CertStoreThumbprint_IsTrusted starts from the digest made with the hash of the certificate's
// signature and may try further hashes against the configured set. FindKeySlot hands this store's
// record to the chain check, and VerifyCertificateSlot answers for the record through
// CertStoreThumbprint_IsTrusted. The object counts its own references, and the record's slots
// forward to that count.
static const char kModule[] = "core/certstorethumbprint";

namespace {

// Defaults for CertStoreThumbprint_Create; a direct caller of CertStoreThumbprint_Construct gives
// its own capacity and lifetime.
constexpr int32_t kCacheCapacity = 256;
constexpr int32_t kCacheLifetime = 1800;

// The hashes tried besides a certificate's own, in this order.
const HashInterface *const kOtherHashes[] = {&Sha1_Interface, &Sha256_Interface,
                                             &Sha384_Interface, &Sha512_Interface};

void ProgramLogSink(void *, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_ERROR, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

// Goes through info, so messages reach the function set with CertStoreThumbprint_SetLogger, or
// ProgramLogSink by default.
void LogError(CertStoreThumbprint *self, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&self->info, 0, format, args);
  va_end(args);
}

bool Thumbprint(X509 *cert, const HashInterface *hash, std::string *out) {
  uint8_t digest[HASH_MAXSIZE];
  if (!X509_GetThumbprint(cert, hash, digest, sizeof(digest))) return false;
  // Stored with an explicit length, because the raw digest may contain zero bytes: 20 bytes for
  // SHA-1, 32 for SHA-256.
  out->assign(reinterpret_cast<const char *>(digest), static_cast<size_t>(hash->DigestSize));
  return true;
}

// The certificate's own thumbprint: the hash of its signature algorithm.
bool OwnThumbprint(X509 *cert, const HashInterface **hash, std::string *out) {
  *hash = nullptr;
  return cert != nullptr && X509_GetSignatureHash(cert, hash) && *hash != nullptr &&
         Thumbprint(cert, *hash, out);
}

// Caller holds the verified lock.
void PurgeLocked(CertStoreThumbprint *self) {
  double now = Time_GetMonotonicSeconds();
  for (auto it = self->verified.begin(); it != self->verified.end();)
    it = it->second <= now ? self->verified.erase(it) : std::next(it);
  // Goes one below the capacity so that the caller can insert: with capacity 256 and 256 live
  // entries, the one that expires soonest is dropped and 255 stay. Each eviction costs a scan of
  // the whole map.
  while (!self->verified.empty() && self->verified.size() >= static_cast<size_t>(self->capacity)) {
    auto soonest = self->verified.begin();
    for (auto it = self->verified.begin(); it != self->verified.end(); ++it)
      if (it->second < soonest->second) soonest = it;
    self->verified.erase(soonest);
  }
}

CertStore *AddRefSlot(CertStore *store, void *user) {
  CertStoreThumbprint_AddRef(static_cast<CertStoreThumbprint *>(user));
  return store;
}

void ReleaseSlot(CertStore **store, void *user) {
  CertStoreThumbprint_Unref(static_cast<CertStoreThumbprint *>(user));
  *store = nullptr;
}

bool VerifyCertificateSlot(CertStore *, void *user, X509 *cert, bool *rejected) {
  return CertStoreThumbprint_IsTrusted(static_cast<CertStoreThumbprint *>(user), cert, true,
                                       rejected);
}

// The leaf's key when the header's x5c chain reaches a trusted certificate.
bool FindKeySlot(CertStore *store, void *, Dictionary *header, CryptAsymmetric **key, bool *) {
  X509Chain *chain = X509Chain_Create();
  X509 *leaf = nullptr;
  bool ok = header != nullptr && Jws_GetX5cChain(header, chain) &&
            X509Chain_GetFirst(chain, &leaf) && X509Chain_Verify(chain, leaf, store);
  CryptAsymmetric *found = ok ? X509_GetPublicKey(leaf) : nullptr;
  ok = found != nullptr;
  // Referenced before the chain is released, so the caller's key does not depend on the chain's
  // certificates.
  if (ok) *key = CryptAsymmetric_AddRef(found);
  X509Chain_Release(&chain);
  return ok;
}

} // namespace

CertStoreThumbprint *CertStoreThumbprint_Create() {
  // Allocated raw and constructed in place, because CertStoreThumbprint_Unref runs the destructor
  // by hand and gives the block to KVT_FREE.
  void *block = KVT_ALLOC(sizeof(CertStoreThumbprint), MEMORY_ZERO);
  auto *self = static_cast<CertStoreThumbprint *>(block);
  CertStoreThumbprint_Construct(self, kCacheCapacity, kCacheLifetime);
  return self;
}

void CertStoreThumbprint_Construct(CertStoreThumbprint *object, int32_t capacity,
                                   int32_t lifetime_seconds) {
  KVT_CHECK_POINTER(object);
  auto *self = new (object) CertStoreThumbprint();
  self->info.class_name = "CertStoreThumbprint";
  self->info.log_level = -1;
  self->info.output = ProgramLogSink;
  self->references = 1;
  // At least 1, so that a purge can make room and one insert still fits.
  self->capacity = capacity > 0 ? capacity : 1;
  self->lifetime = lifetime_seconds;
  self->store = CertStore_CreateFor(self, &AddRefSlot, &ReleaseSlot, &VerifyCertificateSlot,
                                    &FindKeySlot);
}

// Counterpart of CertStoreThumbprint_Construct for memory the caller owns: it frees the record and
// runs the destructor but leaves the block. Dropping the last reference would also pass the block
// to KVT_FREE.
void CertStoreThumbprint_Destruct(CertStoreThumbprint *object) {
  KVT_CHECK_POINTER(object);
  CertStore_Free(&object->store);
  object->~CertStoreThumbprint();
}

CertStoreThumbprint *CertStoreThumbprint_AddRef(CertStoreThumbprint *store) {
  KVT_CHECK_POINTER(store);
  store->references.fetch_add(1);
  return store;
}

int32_t CertStoreThumbprint_Unref(CertStoreThumbprint *store) {
  KVT_CHECK_POINTER(store);
  // fetch_sub returns the count before the subtraction, so just the thread that drops the last
  // reference sees 0 and destroys the object.
  int32_t count = store->references.fetch_sub(1) - 1;
  KVT_ASSERT(count >= 0, "reference count below zero");
  if (count == 0) {
    CertStoreThumbprint_Destruct(store);
    KVT_FREE(store);
  }
  return count;
}

CertStore *CertStoreThumbprint_GetCertStore(CertStoreThumbprint *store) {
  CertStoreThumbprint_AddRef(store);
  return store->store;
}

void CertStoreThumbprint_Release(CertStoreThumbprint **store) {
  KVT_CHECK_POINTER(store);
  if (*store == nullptr) return;
  CertStoreThumbprint_Unref(*store);
  *store = nullptr;
}

void CertStoreThumbprint_SetLogger(CertStoreThumbprint *store, void *owner,
                                   ClassOutputFunc output) {
  KVT_CHECK_POINTER(store);
  store->info.output_context = owner;
  store->info.output = output != nullptr ? output : ProgramLogSink;
}

// Containers and items without text are skipped silently. Text that does not decode, or whose size
// fits no accepted hash, is logged and skipped, so one bad entry does not stop the rest. A
// thumbprint that is already in the set still counts as added.
bool CertStoreThumbprint_AddThumbprints(CertStoreThumbprint *store, Dictionary *thumbprints) {
  KVT_CHECK_POINTER(store);
  KVT_CHECK_POINTER(thumbprints);
  bool added = false;
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(thumbprints, &item); more;
       more = Dictionary_ItemGetNext(thumbprints, item, &item)) {
    const char *text = nullptr;
    int32_t length = 0;
    if (Dictionary_ItemIsContainer(thumbprints, item) ||
        !Dictionary_ItemGetText(thumbprints, item, &text, &length) || text == nullptr)
      continue;
    uint8_t digest[HASH_MAXSIZE];
    int32_t decoded = 0;
    if (!Base64_Decode(text, length, digest, sizeof(digest), &decoded)) {
      LogError(store, "Unable to decode certificate base64 thumbprint (%s)", text);
      continue;
    }
    // Digests shorter than SHA-1's (CRC, MD5) are too weak to name a certificate.
    const HashInterface *hash = decoded >= 20 ? Hash_GetInterfaceByDigestSize(decoded) : nullptr;
    // The decoded length alone picks the hash: 28 Base64 characters give 20 bytes and so SHA-1, 44
    // give 32 and so SHA-256, while a 16-byte digest is refused.
    if (hash == nullptr) {
      LogError(store, "Unable to detect hash for base64 thumbprint (%s)", text);
      continue;
    }
    store->trusted.emplace(reinterpret_cast<const char *>(digest), static_cast<size_t>(decoded));
    added = true;
  }
  return added;
}

bool CertStoreThumbprint_IsTrusted(CertStoreThumbprint *store, X509 *cert, bool try_other_hashes,
                                   bool *rejected) {
  KVT_CHECK_POINTER(store);
  KVT_CHECK_POINTER(rejected);
  *rejected = false;
  const HashInterface *own = nullptr;
  std::string thumbprint;
  // A certificate whose signature hash cannot be determined is not trusted, even with
  // try_other_hashes set.
  if (!OwnThumbprint(cert, &own, &thumbprint)) return false;
  {
    std::lock_guard<std::mutex> guard(store->verified_lock);
    auto found = store->verified.find(thumbprint);
    if (found != store->verified.end()) {
      if (Time_GetMonotonicSeconds() < found->second) return true;
      store->verified.erase(found);
      return false;
    }
  }
  if (store->trusted.count(thumbprint) != 0) return true;
  if (!try_other_hashes) return false;
  for (const HashInterface *hash : kOtherHashes) {
    // This digest has just been looked up, so computing it again would be wasted work.
    if (hash == own) continue;
    if (Thumbprint(cert, hash, &thumbprint) && store->trusted.count(thumbprint) != 0) return true;
  }
  return false;
}

bool CertStoreThumbprint_AddVerified(CertStoreThumbprint *store, X509 *cert) {
  KVT_CHECK_POINTER(store);
  const HashInterface *own = nullptr;
  std::string thumbprint;
  // Computed before the lock is taken, so hashing does not hold up other threads.
  bool known = OwnThumbprint(cert, &own, &thumbprint);
  std::lock_guard<std::mutex> guard(store->verified_lock);
  // The purge scans the whole map, so it waits until the map is full. Running it before the insert
  // keeps the size within the capacity.
  if (store->verified.size() >= static_cast<size_t>(store->capacity)) PurgeLocked(store);
  // With a lifetime of 1800 and the clock at 100 the entry expires at 1900: it is trusted while
  // the clock is below 1900 and no longer at 1900 itself.
  if (known)
    store->verified.emplace(thumbprint, Time_GetMonotonicSeconds() + store->lifetime);
  return true;
}

void CertStoreThumbprint_Purge(CertStoreThumbprint *store) {
  KVT_CHECK_POINTER(store);
  std::lock_guard<std::mutex> guard(store->verified_lock);
  PurgeLocked(store);
}
