// Recently read content ranges kept in memory by content offset, so that a
// delta's neighbouring target pieces reuse the source bytes read for the
// one before. Least recently used entries go first; every call takes the
// cache's lock, since lookups run on the owner thread and stores on the I/O
// workers.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "core/core-class.h"

struct Dictionary;

constexpr uint32_t OFFSETCACHE_CLASS_ID = 0x38bc9180;

typedef void (*OffsetCacheLogFunction)(void *user, const char *format, ...);

struct OffsetCacheEntry {
  int64_t key;
  std::vector<uint8_t> bytes;
};

struct OffsetCacheData {
  std::mutex lock;
  std::list<OffsetCacheEntry> entries; // oldest first
  int64_t used = 0;
  int64_t size = 0;                    // 0 disables the cache
  int32_t hits = 0;
  int32_t misses = 0;
  int64_t read_bytes = 0;
  void *log_user = nullptr;
  OffsetCacheLogFunction log_function = nullptr;
};

struct OffsetCache {
  ClassObject header;
  OffsetCacheData data;
};

OffsetCache *OffsetCache_Create();
bool OffsetCache_Release(OffsetCache **cache);
bool OffsetCache_SetLogCallback(OffsetCache *cache, void *user, OffsetCacheLogFunction function);
bool OffsetCache_SetSize(OffsetCache *cache, int64_t bytes);
// Copies the entry's bytes to destination while the lock is held; false on a miss.
bool OffsetCache_Lookup(OffsetCache *cache, int64_t key, void *destination, int32_t length);
bool OffsetCache_Store(OffsetCache *cache, int64_t key, const void *bytes, int32_t length);
bool OffsetCache_Clear(OffsetCache *cache);
bool OffsetCache_ResetStatistics(OffsetCache *cache);
bool OffsetCache_GetStatus(OffsetCache *cache, Dictionary *dict);
