#include "base/offsetcache.h"

#include <cstring>
#include <new>

#include "core/core.h"
#include "core/dictionary.h"

static const char kModule[] = "base/offsetcache";

namespace {

void Delete(void *address) {
  OffsetCache **cache = static_cast<OffsetCache **>(address);
  (*cache)->data.~OffsetCacheData();
  KVT_FREE(*cache);
  *cache = nullptr;
}

void EvictOldest(OffsetCacheData &data) {
  data.used -= static_cast<int64_t>(data.entries.front().bytes.size());
  data.entries.pop_front();
}

} // namespace

OffsetCache *OffsetCache_Create() {
  OffsetCache *cache = KVT_CLASS_CREATE(OffsetCache, OFFSETCACHE_CLASS_ID, Delete);
  new (&cache->data) OffsetCacheData();
  return cache;
}

bool OffsetCache_Release(OffsetCache **cache) { return KVT_RELEASE_CLASS(cache, OFFSETCACHE_CLASS_ID); }

bool OffsetCache_SetLogCallback(OffsetCache *cache, void *user, OffsetCacheLogFunction function) {
  KVT_CHECK_CLASS(cache, OFFSETCACHE_CLASS_ID);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  cache->data.log_user = user;
  cache->data.log_function = function;
  return true;
}

bool OffsetCache_SetSize(OffsetCache *cache, int64_t bytes) {
  KVT_CHECK_CLASS(cache, OFFSETCACHE_CLASS_ID);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  cache->data.entries.clear();
  cache->data.used = 0;
  cache->data.size = bytes > 0 ? bytes : 0;
  return true;
}

bool OffsetCache_Lookup(OffsetCache *cache, int64_t key, void *destination, int32_t length) {
  KVT_CHECK_CLASS(cache, OFFSETCACHE_CLASS_ID);
  KVT_CHECK_POINTER(destination);
  OffsetCacheData &data = cache->data;
  std::lock_guard<std::mutex> guard(data.lock);
  if (data.size == 0) return false;
  for (auto entry = data.entries.begin(); entry != data.entries.end(); ++entry) {
    if (entry->key != key) continue;
    if (static_cast<int64_t>(entry->bytes.size()) != length)
      KVT_ABORT("Assertion failed (%s) Cache corrupted", "CacheLength == MemberLength");
    data.entries.splice(data.entries.end(), data.entries, entry);
    data.hits++;
    data.read_bytes += length;
    std::memcpy(destination, entry->bytes.data(), static_cast<size_t>(length));
    return true;
  }
  data.misses++;
  return false;
}

bool OffsetCache_Store(OffsetCache *cache, int64_t key, const void *bytes, int32_t length) {
  KVT_CHECK_CLASS(cache, OFFSETCACHE_CLASS_ID);
  OffsetCacheData &data = cache->data;
  std::lock_guard<std::mutex> guard(data.lock);
  if (data.size == 0) return false;
  for (auto entry = data.entries.begin(); entry != data.entries.end(); ++entry) {
    if (entry->key != key) continue;
    data.entries.splice(data.entries.end(), data.entries, entry);
    return true;
  }
  if (length <= 0) KVT_ABORT("Assertion failed (%s) OffsetCache length must be greater than 0", "Length > 0");
  KVT_CHECK_POINTER(bytes);
  while (!data.entries.empty() && data.used + length > data.size) EvictOldest(data);
  if (data.used + length > data.size) {
    if (data.log_function != nullptr) data.log_function(data.log_user, "Unable to clear enough cache space (%d)", length);
    else KVT_LOG(LOG_DEBUG, 0, "Unable to clear enough cache space (%d)", length);
    return true;
  }
  const uint8_t *begin = static_cast<const uint8_t *>(bytes);
  data.entries.push_back({key, std::vector<uint8_t>(begin, begin + length)});
  data.used += length;
  return true;
}

bool OffsetCache_Clear(OffsetCache *cache) {
  KVT_CHECK_CLASS(cache, OFFSETCACHE_CLASS_ID);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  cache->data.entries.clear();
  cache->data.used = 0;
  return true;
}

bool OffsetCache_ResetStatistics(OffsetCache *cache) {
  KVT_CHECK_CLASS(cache, OFFSETCACHE_CLASS_ID);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  cache->data.entries.clear();
  cache->data.used = 0;
  cache->data.hits = cache->data.misses = 0;
  cache->data.read_bytes = 0;
  return true;
}

bool OffsetCache_GetStatus(OffsetCache *cache, Dictionary *dict) {
  KVT_CHECK_CLASS(cache, OFFSETCACHE_CLASS_ID);
  KVT_CHECK_POINTER(dict);
  std::lock_guard<std::mutex> guard(cache->data.lock);
  Dictionary_AddInt64(dict, "size", cache->data.size, nullptr);
  Dictionary_AddInt64(dict, "hits", cache->data.hits, nullptr);
  Dictionary_AddInt64(dict, "misses", cache->data.misses, nullptr);
  Dictionary_AddInt64(dict, "used", cache->data.used, nullptr);
  Dictionary_AddInt64(dict, "readBytes", cache->data.read_bytes, nullptr);
  return true;
}
