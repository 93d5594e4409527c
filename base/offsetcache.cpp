// The offset cache (see the header).
#include "base/offsetcache.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/blockpool.h"
#include "core/core.h"
#include "core/dictionary.h"

static const char kModule[] = "base/offsetcache";

namespace {

#define CHECK_CACHE(cache) KVT_CHECK_CLASS((cache), OFFSETCACHE_CLASS_ID)

// Lines longer than 255 characters are cut. Apart from Delete, the callers hold the cache lock, so
// a log function must not call back into the cache: the mutex is not recursive.
void Log(OffsetCache *cache, const char *format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (cache->log_function != nullptr) cache->log_function(cache->log_user, "%s", line);
  else KVT_LOG(LOG_DEBUG, 0, "OffsetCache %s", line);
}

using EntryIt = std::list<OffsetCacheEntry>::iterator;

// A pinned entry leaves the cache but keeps its blocks until its last unpin.
void Evict(OffsetCache *cache, EntryIt entry) {
  // Requires an entry that is still in entries and index. Its length leaves used even if it is
  // pinned, although its blocks stay taken until the last unpin.
  Log(cache, "Evict (%lli) (%d)", static_cast<long long>(entry->key), entry->length);
  cache->used -= entry->length;
  cache->data.index.erase(entry->key);
  if (entry->pins > 0) {
    // Splicing moves the list node without copying it, so the entry keeps its address and the lent
    // bytes stay in place.
    cache->data.retired.splice(cache->data.retired.end(), cache->data.entries, entry);
    return;
  }
  BlockPool_Free(cache->pool, entry->length, &entry->bytes);
  cache->data.entries.erase(entry);
}

// Ends even with pins out, as Evict takes each entry off the list, either freed or moved to
// retired.
void EvictAll(OffsetCache *cache) {
  while (!cache->data.entries.empty()) Evict(cache, cache->data.entries.begin());
  cache->used = 0;
}

// The least recently used entry not lent out, or the end.
EntryIt Oldest(OffsetCache *cache) {
  // The list is in order of use, since hits, repeated stores and pins move an entry to the back.
  // Pinned ones are passed over because evicting them would give no blocks back to the pool.
  EntryIt entry = cache->data.entries.begin();
  while (entry != cache->data.entries.end() && entry->pins > 0) ++entry;
  return entry;
}

// The pool takes a new size only while no block is lent out.
void ResizePool(OffsetCache *cache) {
  // With pins out the change is only noted; OffsetCache_UnpinAll carries it out at the last unpin.
  // Both callers run EvictAll first, so no cached entry holds blocks of the pool being resized.
  if (cache->pinned > 0) {
    cache->resize_pending = true;
    return;
  }
  cache->resize_pending = false;
  BlockPool_SetSize(cache->pool, cache->size);
}

// The new entry's stamp, or 0 when it was not kept.
uint64_t Insert(OffsetCache *cache, int64_t key, const void *bytes, int32_t length) {
  if (length <= 0) KVT_ABORT("Assertion failed (%s) OffsetCache length must be greater than 0", "Length > 0");
  KVT_CHECK_POINTER(bytes);
  void *blocks = nullptr;
  // Evicts one entry at a time and tries again. If the request still does not fit once only pinned
  // entries are left, it gives up, and the entries evicted on the way are gone.
  while (!BlockPool_Alloc(cache->pool, length, &blocks)) {
    EntryIt oldest = Oldest(cache);
    if (oldest == cache->data.entries.end()) {
      Log(cache, "Unable to clear enough cache space (%d)", length);
      return 0;
    }
    Evict(cache, oldest);
  }
  std::memcpy(blocks, bytes, static_cast<size_t>(length));
  cache->used += length;
  // Incremented before use, which leaves 0 free to mean "not kept". Each insertion gets its own
  // stamp, so bytes stored again under the same key can be told from the earlier ones.
  uint64_t stamp = ++cache->last_stamp;
  cache->data.entries.push_back({key, length, blocks, stamp, 0, {}, 0});
  cache->data.index[key] = std::prev(cache->data.entries.end());
  Log(cache, "Alloc (%lli) (%d)", static_cast<long long>(key), length);
  return stamp;
}

void Delete(void *address) {
  OffsetCache **pointer = static_cast<OffsetCache **>(address);
  OffsetCache *cache = *pointer;
  // A lender holds a reference until it unpins.
  KVT_ASSERT(cache->pinned == 0, "OffsetCache released with %d pins out", cache->pinned);
  // With no pins out, this returns every block to the pool before the pool itself is deleted.
  EvictAll(cache);
  BlockPool_Delete(&cache->pool);
  // Matches the placement new in OffsetCache_Create: KVT_FREE releases the memory without running
  // C++ destructors.
  cache->data.~OffsetCacheData();
  KVT_FREE(cache);
  *pointer = nullptr;
}

} // namespace

OffsetCache *OffsetCache_Create() {
  OffsetCache *cache = KVT_CLASS_CREATE(OffsetCache, OFFSETCACHE_CLASS_ID, Delete);
  // The class memory comes from a macro, so the lists, map and mutex are constructed in place
  // before their first use.
  new (&cache->data) OffsetCacheData();
  cache->pool = BlockPool_Create(kModule, __LINE__);
  return cache;
}

bool OffsetCache_Release(OffsetCache **cache) { return KVT_RELEASE_CLASS(cache, OFFSETCACHE_CLASS_ID); }

bool OffsetCache_SetLogCallback(OffsetCache *cache, void *user, OffsetCacheLogFunction function) {
  CHECK_CACHE(cache);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  cache->log_user = user;
  cache->log_function = function;
  return true;
}

// Drops the whole content even if the size stays the same. Zero or a negative size turns the cache
// off, as lookups, stores and pins all stop at size 0.
bool OffsetCache_SetSize(OffsetCache *cache, int32_t bytes) {
  CHECK_CACHE(cache);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  EvictAll(cache);
  cache->size = bytes > 0 ? bytes : 0;
  ResizePool(cache);
  return true;
}

bool OffsetCache_Lookup(OffsetCache *cache, int64_t key, void *destination, int32_t length) {
  bool verified = false;
  // A check size of 0 means the null check pointer is not read and nothing counts as verified.
  return OffsetCache_LookupVerified(cache, key, destination, length, nullptr, 0, &verified);
}

bool OffsetCache_LookupVerified(OffsetCache *cache, int64_t key, void *destination, int32_t length,
                                const void *check, int32_t check_size, bool *verified, uint64_t *stamp) {
  CHECK_CACHE(cache);
  KVT_CHECK_POINTER(destination);
  KVT_CHECK_POINTER(verified);
  *verified = false;
  if (stamp != nullptr) *stamp = 0;
  std::lock_guard<std::mutex> guard(cache->data.lock);
  // A cache that is switched off counts no misses.
  if (cache->size == 0) return false;
  auto found = cache->data.index.find(key);
  if (found == cache->data.index.end()) {
    cache->misses++;
    return false;
  }
  EntryIt entry = found->second;
  // A key must be looked up with the length it was stored with; another length aborts and is not
  // treated as a miss.
  if (entry->length != length) KVT_ABORT("Assertion failed (%s) Cache corrupted", "CacheLength == MemberLength");
  // Moves the entry to the most recent end; the iterator kept in the index stays valid after a
  // splice.
  cache->data.entries.splice(cache->data.entries.end(), cache->data.entries, entry);
  cache->hits++;
  cache->read_bytes += length;
  // Copied under the lock, so that no store on a worker evicts the bytes first.
  std::memcpy(destination, entry->bytes, static_cast<size_t>(length));
  *verified = check_size > 0 && entry->check_size == check_size &&
              std::memcmp(entry->check, check, static_cast<size_t>(check_size)) == 0;
  // Lets the caller check its copy without the lock and report the outcome through
  // OffsetCache_MarkVerified.
  if (stamp != nullptr) *stamp = entry->stamp;
  return true;
}

bool OffsetCache_Store(OffsetCache *cache, int64_t key, const void *bytes, int32_t length) {
  uint64_t stamp = 0;
  return OffsetCache_StoreStamped(cache, key, bytes, length, &stamp);
}

// True says only that the cache is on. A non-zero stamp means these bytes were inserted; 0 with
// true means the key was already present or no room could be made.
bool OffsetCache_StoreStamped(OffsetCache *cache, int64_t key, const void *bytes, int32_t length,
                              uint64_t *stamp) {
  CHECK_CACHE(cache);
  KVT_CHECK_POINTER(stamp);
  *stamp = 0;
  std::lock_guard<std::mutex> guard(cache->data.lock);
  if (cache->size == 0) return false;
  auto found = cache->data.index.find(key);
  if (found != cache->data.index.end()) {
    // The bytes already cached are kept and not compared with the new ones; the entry just counts
    // as recently used.
    cache->data.entries.splice(cache->data.entries.end(), cache->data.entries, found->second);
    return true;
  }
  *stamp = Insert(cache, key, bytes, length);
  return true;
}

bool OffsetCache_MarkVerified(OffsetCache *cache, int64_t key, uint64_t stamp, const void *check,
                              int32_t check_size) {
  CHECK_CACHE(cache);
  if (check_size <= 0 || check_size > OFFSETCACHE_CHECK_SIZE) return false;
  KVT_CHECK_POINTER(check);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  auto found = cache->data.index.find(key);
  // The stamp ties the result to the bytes that were checked. If they had stamp 5, were evicted
  // and the key was stored again with stamp 6, marking with 5 returns false and the new bytes stay
  // unmarked.
  if (stamp == 0 || found == cache->data.index.end() || found->second->stamp != stamp) return false;
  found->second->check_size = check_size;
  std::memcpy(found->second->check, check, static_cast<size_t>(check_size));
  return true;
}

namespace {

// The entry a pin names, in the cache or retired from it, or NULL.
OffsetCacheEntry *Pinned(OffsetCache *cache, const OffsetCachePin &pin, bool *retired) {
  // The key alone is not enough: the pinned entry may have been retired and the key stored anew. A
  // different stamp in the index therefore leads on to the retired list, which is searched by
  // stamp.
  auto found = cache->data.index.find(pin.key);
  *retired = false;
  if (found != cache->data.index.end() && found->second->stamp == pin.stamp) return &*found->second;
  *retired = true;
  for (OffsetCacheEntry &entry : cache->data.retired)
    if (entry.stamp == pin.stamp) return &entry;
  return nullptr;
}

// A different length just means the entry is not lent, where OffsetCache_LookupVerified would
// abort.
bool Lendable(OffsetCache *cache, const OffsetCachePin &pin) {
  auto found = cache->data.index.find(pin.key);
  return found != cache->data.index.end() && found->second->length == pin.length;
}

bool Verifies(const OffsetCacheEntry &entry, const OffsetCachePin &pin) {
  // The size is limited before memcmp so that the comparison stays inside the entry's check array.
  return pin.check_size > 0 && pin.check_size <= OFFSETCACHE_CHECK_SIZE && entry.check_size == pin.check_size &&
         std::memcmp(entry.check, pin.check, static_cast<size_t>(pin.check_size)) == 0;
}

} // namespace

// Lends the cached bytes without copying them. They may be read after the lock is released, until
// the pins go back through OffsetCache_UnpinAll. Absent keys are skipped and add no misses.
int32_t OffsetCache_PinPresent(OffsetCache *cache, OffsetCachePin *pins, int32_t count) {
  CHECK_CACHE(cache);
  if (count > 0) KVT_CHECK_POINTER(pins);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  int32_t pinned = 0;
  for (int32_t k = 0; k < count; ++k) {
    // Cleared for each pin, as null bytes are how OffsetCache_UnpinAll recognises a pin that was
    // not granted.
    pins[k].bytes = nullptr;
    pins[k].stamp = 0;
    pins[k].verified = false;
    if (cache->size == 0 || !Lendable(cache, pins[k])) continue;
    EntryIt entry = cache->data.index[pins[k].key];
    entry->pins++;
    cache->data.entries.splice(cache->data.entries.end(), cache->data.entries, entry);
    pins[k].bytes = static_cast<const uint8_t *>(entry->bytes);
    pins[k].stamp = entry->stamp;
    pins[k].verified = Verifies(*entry, pins[k]);
    cache->hits++;
    cache->read_bytes += entry->length;
    ++pinned;
  }
  // Counts pins, not entries: the same key twice in the array adds 2 and must be unpinned twice.
  cache->pinned += pinned;
  return pinned;
}

// Each granted pin must be given back once. The array is const, so its bytes pointers are not
// cleared and a repeated call would try to unpin again.
bool OffsetCache_UnpinAll(OffsetCache *cache, const OffsetCachePin *pins, int32_t count) {
  CHECK_CACHE(cache);
  if (count > 0) KVT_CHECK_POINTER(pins);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  bool all = true;
  for (int32_t k = 0; k < count; ++k) {
    if (pins[k].bytes == nullptr) continue;
    bool retired = false;
    OffsetCacheEntry *entry = Pinned(cache, pins[k], &retired);
    if (entry == nullptr || entry->pins <= 0) {
      Log(cache, "Unpin of an entry not lent (%lli)", static_cast<long long>(pins[k].key));
      all = false;
      continue;
    }
    entry->pins--;
    cache->pinned--;
    // An entry still in the cache stays there without its pin; only a retired one is freed, and
    // only at its last pin.
    if (!retired || entry->pins > 0) continue;
    BlockPool_Free(cache->pool, entry->length, &entry->bytes);
    // Finds the freed entry by its null bytes, which relies on BlockPool_Free clearing the pointer
    // it was given. The entry pointer is invalid after this.
    cache->data.retired.remove_if([](const OffsetCacheEntry &item) { return item.bytes == nullptr; });
  }
  if (cache->pinned == 0 && cache->resize_pending) {
    // Entries stored since the size changed live in the old pool.
    EvictAll(cache);
    ResizePool(cache);
  }
  return all;
}

int32_t OffsetCache_GetPinCount(OffsetCache *cache) {
  CHECK_CACHE(cache);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  return cache->pinned;
}

int32_t OffsetCache_GetSize(OffsetCache *cache) {
  CHECK_CACHE(cache);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  // The size last asked for; the pool may still have the old one while a resize is pending.
  return cache->size;
}

// Pinned entries leave the cache too, but their bytes remain readable until they are unpinned.
bool OffsetCache_Clear(OffsetCache *cache) {
  CHECK_CACHE(cache);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  EvictAll(cache);
  return true;
}

bool OffsetCache_ResetStatistics(OffsetCache *cache) {
  CHECK_CACHE(cache);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  // The entries go as well, so the new counts start from an empty cache and old content gives no
  // hits. The stamp counter runs on, so stamps from before do not match later entries.
  EvictAll(cache);
  cache->hits = 0;
  cache->misses = 0;
  cache->read_bytes = 0;
  return true;
}

bool OffsetCache_GetStatus(OffsetCache *cache, Dictionary *dict) {
  CHECK_CACHE(cache);
  KVT_CHECK_POINTER(dict);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  Dictionary_AddInt64(dict, "size", cache->size, nullptr);
  Dictionary_AddInt64(dict, "hits", cache->hits, nullptr);
  Dictionary_AddInt64(dict, "misses", cache->misses, nullptr);
  // Covers cached entries only; retired ones still hold blocks but are no longer included.
  Dictionary_AddInt64(dict, "used", cache->used, nullptr);
  Dictionary_AddInt64(dict, "readBytes", cache->read_bytes, nullptr);
  return true;
}

int32_t OffsetCache_GetEntryCount(OffsetCache *cache) {
  CHECK_CACHE(cache);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  // Retired entries are not counted, so this can be 0 while OffsetCache_GetPinCount is not.
  return static_cast<int32_t>(cache->data.entries.size());
}
