// The web cache: whole HTTP responses kept in memory, per named store, so
// that documents fetched again within a short time are answered without a
// transfer.
//
// A WebCacheStore is one named cache with a byte budget, least-recently-used
// eviction and time-based expiry; a WebCacheItem is one cached response (the
// raw header block followed by the body). A requester looks its URL up: a
// committed valid item is a hit; otherwise it gets a fresh item to fill and
// then either commits or invalidates it.
//
// Lookup, commit and sweep may run on any thread: one process-wide
// reader/writer lock serves all stores. The registry of stores by name is used
// on the main thread only and takes no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core-class.h"

enum {
  WEBCACHE_MODE_CACHEABLE = 0,
  WEBCACHE_MODE_NO_CACHE = 1, // must be revalidated with the server
  WEBCACHE_MODE_NO_STORE = 2, // keeps no bytes; never answered from
};

enum : int64_t {
  WEBCACHE_DEFAULT_MAX_AGE = 10,     // seconds, when the response names none
  WEBCACHE_SWEEP_INTERVAL = 10,      // seconds between time-driven sweeps
};
constexpr uint32_t WEBCACHE_DEFAULT_BUDGET = 0x2000000; // 32 MiB

struct WebCacheStore;

struct WebCacheItem {
  ClassLogHeader log{};               // class "WebCacheItem"
  std::atomic<WebCacheStore *> store{nullptr}; // owner; cleared when it lets go of the item
  int64_t max_age = WEBCACHE_DEFAULT_MAX_AGE;
  std::atomic<uint32_t> hit_count{0};
  std::atomic<double> last_hit{0};    // UNIX seconds; 0 = never
  double commit_time = 0;             // UNIX seconds; 0 until committed
  uint8_t mode = WEBCACHE_MODE_CACHEABLE;
  std::vector<uint8_t> bytes;         // header block as received, then the body
  // The ETag value inside bytes, as an offset and length so that it survives
  // the vector growing.
  size_t etag_offset = 0;
  size_t etag_length = 0;
  std::atomic<bool> valid{true};
  std::atomic<bool> committed{false};
};

// One URL's slot in a store.
struct WebCacheEntry {
  std::shared_ptr<WebCacheItem> item;
  std::list<std::string>::iterator position; // meaningful only when listed
  bool listed = false;
  uint64_t accounted = 0; // the bytes this entry adds to the store's total
};

// URL keys compare ignoring ASCII case; the hash is FNV-1a over the
// lower-cased bytes.
struct WebCacheKeyHash {
  size_t operator()(const std::string &key) const;
};
struct WebCacheKeyEqual {
  bool operator()(const std::string &a, const std::string &b) const;
};

struct WebCacheStore {
  // The one virtual operation: an item calls its store through it.
  virtual void Commit(const std::shared_ptr<WebCacheItem> &item, const char *url);
  virtual ~WebCacheStore() = default;

  ClassLogHeader log{};              // class "WebCacheStore", no parent
  int64_t next_sweep = 0;            // UNIX seconds
  int64_t minimum_age = 0;           // seconds an item is kept at least
  uint32_t budget = WEBCACHE_DEFAULT_BUDGET;
  uint64_t total = 0;                // bytes of the items accounted for
  uint8_t default_mode = WEBCACHE_MODE_CACHEABLE;
  std::unordered_map<std::string, WebCacheEntry, WebCacheKeyHash, WebCacheKeyEqual> items_;
  std::list<std::string> recency; // least recently used first
};

struct WebCacheLookup {
  bool wait = false; // another requester is still filling the item
  std::shared_ptr<WebCacheItem> item;
};

// ---- Time ----------------------------------------------------------------------------

// The clock the cache stamps and expires by (UNIX seconds); none restores the
// system clock. Tests install a clock of their own.
typedef double (*WebCacheClock)();
void WebCache_SetClock(WebCacheClock clock);
double WebCache_Now();

// ---- Items (requester side) ---------------------------------------------------------

void WebCacheItem_Construct(WebCacheItem *item, WebCacheStore *store, uint8_t mode,
                            const char *url);
// Mode and max-age from Cache-Control (else Pragma); bytes become the header
// block (nothing for no-store).
void WebCacheItem_SetResponseHeaders(WebCacheItem *item, std::string_view headers);
// Appends to the item and answers NULL; a no-store item keeps nothing and
// answers data.
const void *WebCacheItem_AppendData(WebCacheItem *item, const void *data, size_t length);
// Stamps the item committed now and hands it to its store under url.
void WebCacheItem_Commit(const std::shared_ptr<WebCacheItem> &item, const char *url);
// The bytes; with count_hit the hit count and last hit time move on.
const std::vector<uint8_t> &WebCacheItem_GetData(WebCacheItem *item, bool count_hit);
const std::vector<uint8_t> &WebCacheItem_GetBuffer(WebCacheItem *item);
void WebCacheItem_ClearData(WebCacheItem *item);
void WebCacheItem_Invalidate(WebCacheItem *item);
void WebCacheItem_LogExpired(WebCacheItem *item);
// The value of the stored ETag header; empty when none or not committed.
std::string_view WebCacheItem_GetETag(const WebCacheItem *item);

// ---- Stores --------------------------------------------------------------------------

void WebCacheStore_Construct(WebCacheStore *store);
WebCacheLookup WebCacheStore_Lookup(WebCacheStore *store, const char *url);
void WebCacheStore_Commit(WebCacheStore *store, const std::shared_ptr<WebCacheItem> &item,
                          const char *url);
// Caller holds the cache lock exclusively.
void WebCacheStore_RemoveEntry(WebCacheStore *store,
                               decltype(WebCacheStore::items_)::iterator entry);
// Expires invalid items and committed items past their age (takes the lock).
void WebCacheStore_SweepExpired(WebCacheStore *store, double now);
// Sweeps when the next sweep time has come, or at once with force.
void WebCacheStore_Sweep(WebCacheStore *store, bool force);
// Limits, under the lock.
void WebCacheStore_SetMinimumAge(WebCacheStore *store, int64_t seconds);
void WebCacheStore_SetBudget(WebCacheStore *store, uint32_t bytes);
// A committed, cacheable item for url that has not expired: a lookup now
// would be answered from it. Creates nothing.
bool WebCacheStore_HasFresh(WebCacheStore *store, const char *url);
// A consistent reading of the total and the number of entries.
uint64_t WebCacheStore_GetTotal(WebCacheStore *store);
size_t WebCacheStore_GetEntryCount(WebCacheStore *store);

// ---- Registry (main thread) ---------------------------------------------------------

WebCacheStore *WebCacheStore_GetOrCreate(const char *name);
WebCacheStore *WebCacheStore_Find(const char *name);
void WebCacheStore_SweepAll(bool force);
void WebCacheStore_RemoveAll();
