// Recently read content ranges kept in memory by content offset, so that a
// delta's neighbouring target pieces reuse the source bytes read for the
// one before. The bytes live in one pre-sized pool of 4096-byte blocks;
// least recently used entries go first. Keys are found through a hash map
// beside the recency list, since a piece of many small files has many
// segments and a linear search per segment would grow with their square.
// Every call takes the cache's lock: lookups run on the owner thread and
// stores on the I/O workers.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "core/core-class.h"

struct BlockPool;
struct Dictionary;

constexpr uint32_t OFFSETCACHE_CLASS_ID = 0x38bc9180;
// What a reader's check vouched for: for the storage, the piece's digest,
// index and size.
constexpr int32_t OFFSETCACHE_CHECK_SIZE = 80;

typedef void (*OffsetCacheLogFunction)(void *user, const char *format, ...);

struct OffsetCacheEntry {
  int64_t key;      // content offset of a segment
  int32_t length;   // above 0
  void *bytes;      // a run of pool blocks
  uint64_t stamp;   // this insertion's own number, never reused
  int32_t check_size; // 0 until a check of its bytes passed
  uint8_t check[OFFSETCACHE_CHECK_SIZE]; // what that check vouched for
  int32_t pins;       // lent out in place (OffsetCache_PinAll): never evicted meanwhile
};

// One entry to lend in place: the caller fills the key, length and check;
// a successful OffsetCache_PinAll fills the rest.
struct OffsetCachePin {
  int64_t key;
  int32_t length;
  int32_t check_size;
  uint8_t check[OFFSETCACHE_CHECK_SIZE];
  const uint8_t *bytes;
  uint64_t stamp;
  bool verified; // the entry is marked verified by exactly this check
};

struct OffsetCacheData {
  std::mutex lock;                      // guards everything of the cache
  std::list<OffsetCacheEntry> entries;  // oldest first, most recently used last
  std::unordered_map<int64_t, std::list<OffsetCacheEntry>::iterator> index;
  // Entries cleared or evicted while pinned: their blocks go at the last unpin.
  std::list<OffsetCacheEntry> retired;
};


struct OffsetCache {
  ClassObject header;
  void *log_user;
  OffsetCacheLogFunction log_function;
  BlockPool *pool;
  int32_t used;        // bytes held by entries
  int32_t size;        // capacity; 0 disables the cache
  int32_t hits;
  int32_t misses;
  int64_t read_bytes;  // handed out by hits
  uint64_t last_stamp; // of the newest insertion
  int32_t pinned;      // pins out, on entries and retired ones
  bool resize_pending; // a new size waits for the last unpin to resize the pool
  OffsetCacheData data;
};

OffsetCache *OffsetCache_Create();
bool OffsetCache_Release(OffsetCache **cache);
bool OffsetCache_SetLogCallback(OffsetCache *cache, void *user, OffsetCacheLogFunction function);
// Drops every entry and sizes the pool to bytes (whole blocks); 0 disables.
bool OffsetCache_SetSize(OffsetCache *cache, int32_t bytes);
// Copies the entry's bytes to destination while the lock is held; false on a miss.
bool OffsetCache_Lookup(OffsetCache *cache, int64_t key, void *destination, int32_t length);
// The same, telling whether the entry's bytes were marked verified by a
// check of exactly these bytes, and naming the entry (*stamp, when stamp is
// not NULL), so that a reader whose own check of the copied bytes passes can
// mark it verified.
bool OffsetCache_LookupVerified(OffsetCache *cache, int64_t key, void *destination, int32_t length,
                                const void *check, int32_t check_size, bool *verified, uint64_t *stamp = nullptr);
// False only while the cache is disabled; an entry that finds no room after
// evicting everything is simply not kept.
bool OffsetCache_Store(OffsetCache *cache, int64_t key, const void *bytes, int32_t length);
// The same; *stamp names the new entry, or is 0 when none was made (the key
// was there already, the cache is disabled or there was no room).
bool OffsetCache_StoreStamped(OffsetCache *cache, int64_t key, const void *bytes, int32_t length,
                              uint64_t *stamp);
// Marks the entry verified by the check (1 to OFFSETCACHE_CHECK_SIZE bytes)
// if it is still the insertion the stamp names: only the bytes a reader
// stored itself, or copied from that very entry, are vouched for by its check.
bool OffsetCache_MarkVerified(OffsetCache *cache, int64_t key, uint64_t stamp, const void *check,
                              int32_t check_size);
// Lends in place those of count entries that are there with their length:
// each one's pin gets its bytes, stamp and verified, and the entry is kept
// from eviction; an absent one's bytes stay NULL. Returns how many were
// pinned, and counts a hit for each. An unverified pin's bytes are what the
// caller must check itself before it trusts them (and may then mark the
// entry by its stamp). The bytes stay valid until OffsetCache_UnpinAll,
// also across a clear or a new size, which part with a pinned entry only
// then.
int32_t OffsetCache_PinPresent(OffsetCache *cache, OffsetCachePin *pins, int32_t count);
// Unpins the pins whose bytes are set.
bool OffsetCache_UnpinAll(OffsetCache *cache, const OffsetCachePin *pins, int32_t count);
int32_t OffsetCache_GetPinCount(OffsetCache *cache);
bool OffsetCache_Clear(OffsetCache *cache);
// The capacity in bytes; 0 while disabled.
int32_t OffsetCache_GetSize(OffsetCache *cache);
bool OffsetCache_ResetStatistics(OffsetCache *cache);
// "size", "hits", "misses", "used", "readBytes".
bool OffsetCache_GetStatus(OffsetCache *cache, Dictionary *dict);
int32_t OffsetCache_GetEntryCount(OffsetCache *cache);
