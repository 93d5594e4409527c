// The web cache stores, their items and the registry of stores by name.
#include "core/webcachestore.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "core/core.h"
#include "core/linux/clock.h"
#include "core/webget.h"

static const char kModule[] = "core/webcachestore";

namespace {

struct WebCacheState {
  std::shared_mutex lock; // serves every store's map, list and total
  std::atomic<WebCacheClock> clock{nullptr};
  std::map<std::string, std::unique_ptr<WebCacheStore>> registry; // main thread only
};

WebCacheState &State() {
  static WebCacheState state;
  return state;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsNoCase(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (size_t i = 0; i + word.size() <= text.size(); i++) {
    size_t j = 0;
    while (j < word.size() && Lower(text[i + j]) == Lower(word[j])) j++;
    if (j == word.size()) return true;
  }
  return false;
}

std::string_view ItemText(const WebCacheItem *item) {
  return {reinterpret_cast<const char *>(item->bytes.data()), item->bytes.size()};
}

// The status line of the stored answer, for log lines.
std::string_view StatusLine(const WebCacheItem *item) {
  std::string_view text = ItemText(item);
  return text.substr(0, std::min(text.find_first_of("\r\n"), text.size()));
}

bool LogEnabled(WebCacheItem *item) { return Class_GetLogLevel(&item->log) >= 1; }

// Caller holds the lock.
void SweepExpiredLocked(WebCacheStore *store, double now) {
  store->next_sweep = static_cast<int64_t>(now) + WEBCACHE_SWEEP_INTERVAL;
  for (auto it = store->items_.begin(); it != store->items_.end();) {
    WebCacheItem *item = it->second.item.get();
    bool expired = !item->valid.load();
    if (!expired && item->committed.load() && item->commit_time > 0) {
      int64_t age = std::max(store->minimum_age, item->max_age);
      expired = now >= item->commit_time + static_cast<double>(age);
    }
    if (!expired) {
      ++it;
      continue;
    }
    WebCacheItem_LogExpired(item);
    auto next = std::next(it);
    WebCacheStore_RemoveEntry(store, it);
    it = next;
  }
}

void MoveToBack(WebCacheStore *store, WebCacheEntry *entry, const std::string &url) {
  if (entry->listed) {
    store->recency.splice(store->recency.end(), store->recency, entry->position);
  } else {
    entry->position = store->recency.insert(store->recency.end(), url);
    entry->listed = true;
  }
}

} // namespace

size_t WebCacheKeyHash::operator()(const std::string &key) const {
  uint32_t hash = 0x811c9dc5u;
  for (char c : key) {
    hash ^= static_cast<uint8_t>(Lower(c));
    hash *= 16777619u;
  }
  return hash;
}

bool WebCacheKeyEqual::operator()(const std::string &a, const std::string &b) const {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// ---- Time ------------------------------------------------------------------------------

void WebCache_SetClock(WebCacheClock clock) { State().clock.store(clock); }

double WebCache_Now() {
  WebCacheClock clock = State().clock.load();
  return clock != nullptr ? clock() : Time_GetUnixSeconds();
}

// ---- Items -----------------------------------------------------------------------------

void WebCacheItem_Construct(WebCacheItem *item, WebCacheStore *store, uint8_t mode,
                            const char *url) {
  KVT_CHECK_POINTER(item);
  Class_InitLogHeader(&item->log, "WebCacheItem", nullptr);
  item->store = store;
  item->mode = mode;
  Class_Log(&item->log, 1, "Wait - %s", url != nullptr ? url : "");
}

void WebCacheItem_SetResponseHeaders(WebCacheItem *item, std::string_view headers) {
  KVT_CHECK_POINTER(item);
  std::string_view cursor = headers;
  std::string_view control;
  bool has_control = WebGet_FindHeader(&cursor, "Cache-Control", &control) && !control.empty();
  bool read_age = false;
  int64_t age = 0;
  if (has_control) {
    char buffer[64];
    if (WebGet_HeaderValueExtractParameter(control, "max-age", buffer, sizeof(buffer))) {
      char *end = nullptr;
      long long value = strtoll(buffer, &end, 0);
      read_age = end != buffer;
      age = value;
    }
    if (ContainsNoCase(control, "no-store"))
      item->mode = WEBCACHE_MODE_NO_STORE;
    else if (ContainsNoCase(control, "no-cache"))
      item->mode = WEBCACHE_MODE_NO_CACHE;
    else
      item->mode = WEBCACHE_MODE_CACHEABLE;
  } else {
    cursor = headers;
    std::string_view pragma;
    bool no_cache = WebGet_FindHeader(&cursor, "Pragma", &pragma) && ContainsNoCase(pragma, "no-cache");
    item->mode = no_cache ? WEBCACHE_MODE_NO_CACHE : WEBCACHE_MODE_CACHEABLE;
  }
  item->max_age = (!read_age || age == -1) ? WEBCACHE_DEFAULT_MAX_AGE : age;
  item->bytes.clear();
  if (item->mode != WEBCACHE_MODE_NO_STORE) item->bytes.assign(headers.begin(), headers.end());
  item->etag_offset = 0;
  item->etag_length = 0;
}

const void *WebCacheItem_AppendData(WebCacheItem *item, const void *data, size_t length) {
  KVT_CHECK_POINTER(item);
  if (item->mode == WEBCACHE_MODE_NO_STORE) return data;
  if (length > 0) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    item->bytes.insert(item->bytes.end(), bytes, bytes + length);
  }
  return nullptr;
}

void WebCacheItem_Commit(const std::shared_ptr<WebCacheItem> &item, const char *url) {
  KVT_CHECK_POINTER(item.get());
  KVT_CHECK_POINTER(url);
  WebCacheItem *it = item.get();
  it->commit_time = WebCache_Now();
  it->hit_count.store(0);
  it->etag_offset = 0;
  it->etag_length = 0;
  std::string_view text = ItemText(it);
  size_t head_end = text.find("\r\n\r\n");
  std::string_view head = text.substr(0, head_end == std::string_view::npos ? text.size() : head_end + 2);
  std::string_view etag;
  if (WebGet_FindHeader(&head, "ETag", &etag) && !etag.empty()) {
    it->etag_offset = static_cast<size_t>(etag.data() - text.data());
    it->etag_length = etag.size();
  }
  it->committed.store(true);
  // An item its store has let go of (expired, or the store destroyed) stays
  // usable by its holder but is kept nowhere.
  WebCacheStore *store = it->store.load();
  if (store != nullptr) store->Commit(item, url);
  if (LogEnabled(it)) {
    std::string_view status = StatusLine(it);
    Class_Print(&it->log, "Committed - %.*s", static_cast<int>(status.size()), status.data());
  }
}

const std::vector<uint8_t> &WebCacheItem_GetData(WebCacheItem *item, bool count_hit) {
  KVT_CHECK_POINTER(item);
  if (count_hit) {
    item->hit_count.fetch_add(1);
    item->last_hit.store(WebCache_Now());
  }
  return item->bytes;
}

const std::vector<uint8_t> &WebCacheItem_GetBuffer(WebCacheItem *item) {
  KVT_CHECK_POINTER(item);
  return item->bytes;
}

void WebCacheItem_ClearData(WebCacheItem *item) {
  KVT_CHECK_POINTER(item);
  std::vector<uint8_t>().swap(item->bytes);
  item->etag_offset = 0;
  item->etag_length = 0;
}

void WebCacheItem_Invalidate(WebCacheItem *item) {
  KVT_CHECK_POINTER(item);
  item->valid.store(false);
  Class_Log(&item->log, 1, "Invalidated");
}

void WebCacheItem_LogExpired(WebCacheItem *item) {
  KVT_CHECK_POINTER(item);
  Class_Print(&item->log, "Expired");
}

std::string_view WebCacheItem_GetETag(const WebCacheItem *item) {
  KVT_CHECK_POINTER(item);
  if (item->etag_length == 0 || item->etag_offset + item->etag_length > item->bytes.size()) return {};
  return ItemText(item).substr(item->etag_offset, item->etag_length);
}

// ---- Stores ----------------------------------------------------------------------------

void WebCacheStore_Construct(WebCacheStore *store) {
  KVT_CHECK_POINTER(store);
  Class_InitLogHeader(&store->log, "WebCacheStore", nullptr);
  store->next_sweep = static_cast<int64_t>(WebCache_Now()) + WEBCACHE_SWEEP_INTERVAL;
}

WebCacheLookup WebCacheStore_Lookup(WebCacheStore *store, const char *url) {
  KVT_CHECK_POINTER(store);
  KVT_CHECK_POINTER(url);
  std::unique_lock<std::shared_mutex> hold(State().lock);
  auto [it, added] = store->items_.try_emplace(url);
  WebCacheEntry &entry = it->second;
  if (!added && entry.item) {
    WebCacheItem *item = entry.item.get();
    if (item->valid.load()) {
      bool committed = item->committed.load();
      if (committed && entry.listed && std::next(entry.position) != store->recency.end())
        store->recency.splice(store->recency.end(), store->recency, entry.position);
      if (LogEnabled(item)) {
        if (!committed) {
          Class_Print(&item->log, "Wait - %s", url);
        } else {
          std::string_view status = StatusLine(item);
          Class_Print(&item->log, "Hit - %s - %.*s", url, static_cast<int>(status.size()),
                      status.data());
        }
      }
      return {!committed, entry.item};
    }
    // An invalidated item gives way to a fresh one; its holders keep it.
    store->total -= entry.accounted;
    entry.accounted = 0;
    entry.item->store.store(nullptr);
  }
  auto item = std::make_shared<WebCacheItem>();
  WebCacheItem_Construct(item.get(), store, store->default_mode, url);
  int store_level = Class_GetLogLevel(&store->log);
  if (store_level > Class_GetLogLevel(&item->log)) item->log.log_level = store_level;
  entry.item = item;
  return {false, item};
}

void WebCacheStore::Commit(const std::shared_ptr<WebCacheItem> &item, const char *url) {
  WebCacheItem *committed = item.get();
  double now = WebCache_Now();
  std::unique_lock<std::shared_mutex> hold(State().lock);
  // An item that never goes stale has the largest age: the sum saturates.
  int64_t now_seconds = static_cast<int64_t>(now);
  int64_t expiry = committed->max_age > INT64_MAX - now_seconds ? INT64_MAX
                                                                : now_seconds + committed->max_age;
  next_sweep = std::min(next_sweep, expiry);
  auto item_it = items_.find(url);
  KVT_ASSERT(item_it != items_.end(), "Commit URL changed after one passed to wait");
  WebCacheEntry &entry = item_it->second;
  // A stale item (its entry has been handed a newer one since) is not kept.
  if (entry.item != item) return;
  uint64_t size = committed->bytes.size();
  // A revalidated item is committed again: its old size leaves the total first.
  total -= entry.accounted;
  entry.accounted = size;
  total += size;
  if (size > budget) {
    WebCacheStore_RemoveEntry(this, item_it);
    return;
  }
  if (total > budget) SweepExpiredLocked(this, now);
  item_it = items_.find(url);
  if (item_it == items_.end()) return; // expired at once (max-age 0)
  WebCacheEntry &kept = item_it->second;
  if (total > budget) {
    uint64_t recent = 0;
    for (auto rit = recency.rbegin(); rit != recency.rend(); ++rit) {
      if (kept.listed && &*rit == &*kept.position) continue;
      auto other = items_.find(*rit);
      if (other != items_.end() && !other->second.item->bytes.empty()) {
        recent = other->second.item->bytes.size();
        break;
      }
    }
    size_t others = recency.size() - (kept.listed ? 1 : 0);
    if (others > 1 && recent + size > budget) {
      WebCacheStore_RemoveEntry(this, item_it);
      return;
    }
  }
  MoveToBack(this, &kept, item_it->first);
  for (auto lit = recency.begin(); lit != recency.end() && total > budget;) {
    auto next = std::next(lit);
    if (lit != kept.position) {
      auto other = items_.find(*lit);
      if (other != items_.end() && other->second.item->committed.load())
        WebCacheStore_RemoveEntry(this, other);
    }
    lit = next;
  }
}

void WebCacheStore_Commit(WebCacheStore *store, const std::shared_ptr<WebCacheItem> &item,
                          const char *url) {
  KVT_CHECK_POINTER(store);
  store->Commit(item, url);
}

void WebCacheStore_RemoveEntry(WebCacheStore *store,
                               decltype(WebCacheStore::items_)::iterator entry) {
  KVT_CHECK_POINTER(store);
  if (entry->second.listed) store->recency.erase(entry->second.position);
  store->total -= entry->second.accounted;
  // The item stays usable by whoever holds it, but belongs to no store now.
  if (entry->second.item) entry->second.item->store.store(nullptr);
  store->items_.erase(entry);
}

void WebCacheStore_SweepExpired(WebCacheStore *store, double now) {
  KVT_CHECK_POINTER(store);
  std::unique_lock<std::shared_mutex> hold(State().lock);
  SweepExpiredLocked(store, now);
}

void WebCacheStore_Sweep(WebCacheStore *store, bool force) {
  KVT_CHECK_POINTER(store);
  double now = WebCache_Now();
  std::unique_lock<std::shared_mutex> hold(State().lock);
  if (force || now >= static_cast<double>(store->next_sweep)) SweepExpiredLocked(store, now);
}

void WebCacheStore_SetMinimumAge(WebCacheStore *store, int64_t seconds) {
  KVT_CHECK_POINTER(store);
  std::unique_lock<std::shared_mutex> hold(State().lock);
  store->minimum_age = seconds;
}

void WebCacheStore_SetBudget(WebCacheStore *store, uint32_t bytes) {
  KVT_CHECK_POINTER(store);
  std::unique_lock<std::shared_mutex> hold(State().lock);
  store->budget = bytes;
}

uint64_t WebCacheStore_GetTotal(WebCacheStore *store) {
  KVT_CHECK_POINTER(store);
  std::shared_lock<std::shared_mutex> hold(State().lock);
  return store->total;
}

size_t WebCacheStore_GetEntryCount(WebCacheStore *store) {
  KVT_CHECK_POINTER(store);
  std::shared_lock<std::shared_mutex> hold(State().lock);
  return store->items_.size();
}

bool WebCacheStore_HasFresh(WebCacheStore *store, const char *url) {
  KVT_CHECK_POINTER(store);
  KVT_CHECK_POINTER(url);
  std::shared_lock<std::shared_mutex> hold(State().lock);
  auto entry = store->items_.find(url);
  if (entry == store->items_.end() || !entry->second.item) return false;
  const WebCacheItem *item = entry->second.item.get();
  if (!item->valid.load() || !item->committed.load() || item->mode != WEBCACHE_MODE_CACHEABLE)
    return false;
  int64_t age = std::max(store->minimum_age, item->max_age);
  return WebCache_Now() < item->commit_time + static_cast<double>(age);
}

// ---- Registry --------------------------------------------------------------------------

WebCacheStore *WebCacheStore_GetOrCreate(const char *name) {
  KVT_CHECK_POINTER(name);
  auto &slot = State().registry[name];
  if (!slot) {
    slot = std::make_unique<WebCacheStore>();
    WebCacheStore_Construct(slot.get());
  }
  return slot.get();
}

WebCacheStore *WebCacheStore_Find(const char *name) {
  if (name == nullptr) return nullptr;
  auto it = State().registry.find(name);
  return it != State().registry.end() ? it->second.get() : nullptr;
}

void WebCacheStore_SweepAll(bool force) {
  for (auto &[name, store] : State().registry) WebCacheStore_Sweep(store.get(), force);
}

void WebCacheStore_RemoveAll() {
  auto &registry = State().registry;
  {
    // Items still held elsewhere outlive their store: they let go of it.
    std::unique_lock<std::shared_mutex> hold(State().lock);
    for (auto &[name, store] : registry)
      for (auto &[url, entry] : store->items_)
        if (entry.item) entry.item->store.store(nullptr);
  }
  registry.clear();
}
