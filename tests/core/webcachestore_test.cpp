// The web cache: response headers to mode and age, look-ups by URL, commit
// and invalidation, expiry by age, eviction by size, the registry, and many
// threads sharing the stores. The cache's clock is set explicitly.
#include "core/webcachestore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/webrequest.h"
#include "tests/support/http_server.h"
#include "tests/support/webpool_harness.h"

namespace {

// The value is atomic because worker threads in the sharing test commit items, and a commit reads
// the time through TestClock.
std::atomic<double> g_now{1000000.0};
double TestClock() { return g_now.load(); }

// Each test gets a newly built store and a clock that stands still at 1000000.0 until the test
// moves g_now, so ages and sweep times can be compared exactly.
class WebCacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_now = 1000000.0;
    WebCache_SetClock(TestClock);
    WebCacheStore_Construct(&store);
  }
  // Takes TestClock out again, so that a fixture which sets no clock, such as WebCacheTransfer, is
  // not left running on a frozen time.
  void TearDown() override { WebCache_SetClock(nullptr); }

  // Looks url up and, on a miss, fills the item with size bytes and commits.
  std::shared_ptr<WebCacheItem> Put(const char *url, size_t size) {
    // Put needs a URL without a live entry. A hit also comes back with wait false, so the
    // expectation below would not catch it, and the new bytes would go onto an item that is
    // already committed.
    WebCacheLookup lookup = WebCacheStore_Lookup(&store, url);
    EXPECT_FALSE(lookup.wait);
    std::string body(size, 'x');
    // A null return means the item took the bytes; a no-store item returns the caller's pointer
    // instead.
    EXPECT_EQ(WebCacheItem_AppendData(lookup.item.get(), body.data(), body.size()), nullptr);
    WebCacheItem_Commit(lookup.item, url);
    // Returning the shared pointer lets a test go on reading the item after the store has evicted
    // or dropped it.
    return lookup.item;
  }
  // Commits a whole response (header block and body).
  std::shared_ptr<WebCacheItem> PutResponse(const char *url, const std::string &headers,
                                            const std::string &body) {
    WebCacheLookup lookup = WebCacheStore_Lookup(&store, url);
    // Headers have to go in before the body: setting them replaces whatever bytes the item holds,
    // and they fix the mode that decides whether the body is kept at all.
    WebCacheItem_SetResponseHeaders(lookup.item.get(), headers);
    WebCacheItem_AppendData(lookup.item.get(), body.data(), body.size());
    WebCacheItem_Commit(lookup.item, url);
    return lookup.item;
  }
  // The probe is a real look-up and so not neutral: a hit makes the item the most recently used
  // one, which means the order of IsHit calls decides what a later Put evicts. An item that
  // someone else is still filling counts as no hit and is left alone.
  bool IsHit(const char *url) {
    WebCacheLookup lookup = WebCacheStore_Lookup(&store, url);
    bool hit = !lookup.wait && lookup.item->committed;
    // A miss leaves a fresh waiting item behind; drop it so the probe has no
    // effect on later commits.
    if (!hit && !lookup.wait) WebCacheItem_Invalidate(lookup.item.get());
    return hit;
  }

  WebCacheStore store;
};

// ---- Response headers ----------------------------------------------------------------

TEST(WebCacheItemHeaders, CacheControlAndPragmaSetModeAndAge) {
  struct Case {
    const char *headers;
    uint8_t mode;
    int64_t max_age;
  };
  // An expected age of 10 is the default, left in place when max-age is absent, negative or not a
  // number. Mode and age are read independently, so "no-cache, max-age=30" gives both, and when
  // no-cache and no-store appear together the stricter no-store wins.
  const Case cases[] = {
      {"", WEBCACHE_MODE_CACHEABLE, 10},
      {"Cache-Control: max-age=60\r\n", WEBCACHE_MODE_CACHEABLE, 60},
      {"Cache-Control: public, max-age=0\r\n", WEBCACHE_MODE_CACHEABLE, 0},
      {"Cache-Control: max-age=0x20\r\n", WEBCACHE_MODE_CACHEABLE, 32}, // C base detection
      {"Cache-Control: max-age=-1\r\n", WEBCACHE_MODE_CACHEABLE, 10},
      {"Cache-Control: max-age=abc\r\n", WEBCACHE_MODE_CACHEABLE, 10},
      {"Cache-Control: no-cache, max-age=30\r\n", WEBCACHE_MODE_NO_CACHE, 30},
      {"cache-control: private, NO-STORE\r\n", WEBCACHE_MODE_NO_STORE, 10},
      {"Cache-Control: no-cache, no-store\r\n", WEBCACHE_MODE_NO_STORE, 10},
      {"Pragma: no-cache\r\n", WEBCACHE_MODE_NO_CACHE, 10},
      // An empty Cache-Control leaves the decision to Pragma.
      {"Cache-Control: \r\nPragma: no-cache\r\n", WEBCACHE_MODE_NO_CACHE, 10},
      // With a Cache-Control value, Pragma is not consulted.
      {"Cache-Control: max-age=5\r\nPragma: no-cache\r\n", WEBCACHE_MODE_CACHEABLE, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.headers);
    WebCacheItem item;
    // With a null store the item stands alone, so header parsing is tested without any look-up or
    // commit.
    WebCacheItem_Construct(&item, nullptr, WEBCACHE_MODE_CACHEABLE, "http://a/");
    // Builds a complete header block: the status line, the case's own lines, which each end in
    // CRLF, and the blank line that closes the block.
    std::string block = std::string("HTTP/1.1 200 OK\r\n") + c.headers + "\r\n";
    // These bytes must be gone afterwards, which shows that setting the headers replaces earlier
    // content and does not append to it.
    WebCacheItem_AppendData(&item, "stale", 5);
    WebCacheItem_SetResponseHeaders(&item, block);
    EXPECT_EQ(item.mode, c.mode);
    EXPECT_EQ(item.max_age, c.max_age);
    std::string kept(item.bytes.begin(), item.bytes.end());
    // The raw header block is itself part of the stored bytes, ahead of any body. Only a no-store
    // response leaves the item empty.
    EXPECT_EQ(kept, c.mode == WEBCACHE_MODE_NO_STORE ? "" : block);
  }
}

TEST(WebCacheItemHeaders, NoStoreItemKeepsNoBodyAndHandsDataBack) {
  WebCacheItem item;
  WebCacheItem_Construct(&item, nullptr, WEBCACHE_MODE_CACHEABLE, "http://a/");
  WebCacheItem_SetResponseHeaders(&item, "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n\r\n");
  const char data[] = "body";
  // This compares pointers, not text: the item refuses the bytes by returning the very address it
  // was given, so the caller still has the data to use.
  EXPECT_EQ(WebCacheItem_AppendData(&item, data, 4), data);
  EXPECT_TRUE(item.bytes.empty());

  WebCacheItem plain;
  WebCacheItem_Construct(&plain, nullptr, WEBCACHE_MODE_CACHEABLE, "http://a/");
  EXPECT_EQ(WebCacheItem_AppendData(&plain, data, 4), nullptr);
  EXPECT_EQ(plain.bytes.size(), 4u);
  WebCacheItem_ClearData(&plain);
  EXPECT_TRUE(plain.bytes.empty());
  // Clearing has to release the memory too. A plain vector clear would leave the capacity in place
  // and fail here.
  EXPECT_EQ(plain.bytes.capacity(), 0u);
}

// ---- Commit and look-up --------------------------------------------------------------

TEST_F(WebCacheTest, CommitStampsTimeResetsHitsAndFindsETag) {
  // The half second is exactly representable as a double, so the equality check below is exact,
  // and it shows that the commit time is not cut to whole seconds.
  g_now = 5000.5;
  auto item = PutResponse("http://h/doc",
                          "HTTP/1.1 200 OK\r\nETag: \"v1\"\r\nCache-Control: max-age=60\r\n\r\n",
                          "ETag: \"not-this-one\"\r\n\r\n");
  EXPECT_TRUE(item->committed);
  EXPECT_EQ(item->commit_time, 5000.5);
  // The quotation marks belong to the tag's value. The body holds a line that looks like another
  // ETag, and it must not be picked up.
  EXPECT_EQ(WebCacheItem_GetETag(item.get()), "\"v1\"");
  // Growing the bytes afterwards keeps the ETag readable.
  item->bytes.reserve(item->bytes.capacity() * 4 + 64);
  // The reserve call above asks for more than the current capacity and so forces the vector to
  // move its storage. A tag remembered as a raw pointer into the old storage would dangle at this
  // point.
  EXPECT_EQ(WebCacheItem_GetETag(item.get()), "\"v1\"");

  g_now = 5010.0;
  WebCacheItem_GetBuffer(item.get());
  // Reading through GetBuffer is not a hit. GetData with true counts one and stamps the time, so
  // two calls give 2 and a last hit of 5010.0.
  EXPECT_EQ(item->hit_count, 0u);
  WebCacheItem_GetData(item.get(), true);
  WebCacheItem_GetData(item.get(), true);
  EXPECT_EQ(item->hit_count, 2u);
  EXPECT_EQ(item->last_hit, 5010.0);

  // Only the header block is searched for the ETag.
  auto bare = PutResponse("http://h/bare", "HTTP/1.1 200 OK\r\n\r\n", "ETag: x\r\n\r\n");
  EXPECT_EQ(WebCacheItem_GetETag(bare.get()), "");
}

TEST_F(WebCacheTest, LookupWaitsForTheFillerThenHits) {
  // A look-up has three outcomes. An uncommitted item with wait false makes the caller the filler,
  // who must commit or invalidate it; wait true means another caller is already filling that item;
  // a committed item with wait false is a hit.
  WebCacheLookup first = WebCacheStore_Lookup(&store, "http://h/a");
  ASSERT_TRUE(first.item);
  EXPECT_FALSE(first.wait);
  EXPECT_FALSE(first.item->committed);

  WebCacheLookup second = WebCacheStore_Lookup(&store, "http://h/a");
  EXPECT_TRUE(second.wait);
  EXPECT_EQ(second.item, first.item);

  WebCacheItem_AppendData(first.item.get(), "abc", 3);
  WebCacheItem_Commit(first.item, "http://h/a");
  // The three bytes enter the store's total through the commit.
  EXPECT_EQ(WebCacheStore_GetTotal(&store), 3u);

  // URLs that differ only in letter case share the entry; others do not.
  for (const char *url : {"http://h/a", "HTTP://H/A"}) {
    WebCacheLookup hit = WebCacheStore_Lookup(&store, url);
    EXPECT_FALSE(hit.wait) << url;
    EXPECT_EQ(hit.item, first.item) << url;
  }
  WebCacheLookup other = WebCacheStore_Lookup(&store, "http://h/b");
  EXPECT_FALSE(other.wait);
  EXPECT_NE(other.item, first.item);
  EXPECT_FALSE(other.item->committed);
  // A new item already points back to its store, which is why Commit needs only the item and the
  // URL.
  EXPECT_EQ(other.item->store.load(), &store);
}

TEST_F(WebCacheTest, NoStoreResponseIsAHitWithoutBytes) {
  auto item = PutResponse("http://h/n", "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n\r\n", "body");
  // The entry stays in the store but weighs nothing, so a later requester learns at once that the
  // response is not storable and does not wait for a filler.
  EXPECT_EQ(WebCacheStore_GetTotal(&store), 0u);
  WebCacheLookup lookup = WebCacheStore_Lookup(&store, "http://h/n");
  EXPECT_FALSE(lookup.wait);
  EXPECT_EQ(lookup.item, item);
  EXPECT_EQ(lookup.item->mode, WEBCACHE_MODE_NO_STORE);
}

TEST_F(WebCacheTest, InvalidatedItemGivesWayToAFreshOne) {
  auto old_item = Put("http://h/a", 400);
  EXPECT_EQ(WebCacheStore_GetTotal(&store), 400u);
  // The store's entry for the URL still has to be replaced after this; the look-up below does that
  // and hands this caller the filler's role.
  WebCacheItem_Invalidate(old_item.get());

  WebCacheLookup lookup = WebCacheStore_Lookup(&store, "http://h/a");
  EXPECT_FALSE(lookup.wait);
  EXPECT_NE(lookup.item, old_item);
  // The old 400 bytes have left the total, and the fresh item adds nothing until it is committed.
  EXPECT_EQ(WebCacheStore_GetTotal(&store), 0u);
  // The holder of the old item can still read it.
  EXPECT_EQ(WebCacheItem_GetBuffer(old_item.get()).size(), 400u);

  WebCacheItem_AppendData(lookup.item.get(), "12345", 5);
  WebCacheItem_Commit(lookup.item, "http://h/a");
  EXPECT_EQ(WebCacheStore_GetTotal(&store), 5u);
}

TEST_F(WebCacheTest, FillerThatInvalidatesLeavesNothingCounted) {
  WebCacheLookup lookup = WebCacheStore_Lookup(&store, "http://h/a");
  WebCacheItem_AppendData(lookup.item.get(), "abc", 3);
  WebCacheItem_Invalidate(lookup.item.get());
  // The forced sweep runs whether or not one is due, so the abandoned entry must be gone by the
  // next two checks.
  WebCacheStore_Sweep(&store, true);
  EXPECT_EQ(WebCacheStore_GetTotal(&store), 0u);
  EXPECT_EQ(WebCacheStore_GetEntryCount(&store), 0u);
}

TEST_F(WebCacheTest, RecommittedItemReplacesItsOldSize) {
  // A revalidated item is refilled and committed again under its URL.
  auto item = Put("http://h/a", 400);
  // The item is already committed here. Setting headers throws away the 400 old bytes and leaves
  // the 19 of the new block; with "xy" that makes 21, so the total must be 21 and not 421.
  WebCacheItem_SetResponseHeaders(item.get(), "HTTP/1.1 200 OK\r\n\r\n");
  WebCacheItem_AppendData(item.get(), "xy", 2);
  WebCacheItem_Commit(item, "http://h/a");
  EXPECT_EQ(WebCacheStore_GetTotal(&store), item->bytes.size());
}

TEST_F(WebCacheTest, CommitUnderAnotherUrlIsAProgrammingError) {
  WebCacheLookup lookup = WebCacheStore_Lookup(&store, "http://h/a");
  // The death test runs the commit in a child process, so the abort does not end this one. The
  // text is matched against what the child writes to its error output.
  EXPECT_DEATH(WebCacheItem_Commit(lookup.item, "http://h/elsewhere"),
               "Commit URL changed after one passed to wait");
}

// ---- Expiry --------------------------------------------------------------------------

TEST_F(WebCacheTest, CommittedItemsExpireByTheLongerOfMaxAgeAndMinimumAge) {
  struct Case {
    const char *cache_control;
    int64_t minimum_age;
    double kept_until; // seconds after commit still kept
    double gone_at;    // seconds after commit expired
  };
  // The age in force is the larger of max-age and the store's minimum, and the limit itself
  // already counts as expired: with max-age=10 and a minimum of 300, the item survives 299.9
  // seconds and is gone at 300. A kept_until of -1 skips the first check, as max-age=0 leaves no
  // time in which the item is kept.
  const Case cases[] = {
      {"max-age=60", 0, 59.9, 60},
      {"max-age=0", 0, -1, 0},
      {"", 0, 9.9, 10},               // the default age
      {"max-age=10", 300, 299.9, 300}, // the store's minimum age keeps it
      {"max-age=600", 300, 599.9, 600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cache_control);
    WebCacheStore local;
    WebCacheStore_Construct(&local);
    WebCacheStore_SetMinimumAge(&local, c.minimum_age);
    // The clock stands still during the test, so this is exactly the commit time the item will
    // get.
    double commit = g_now.load();
    std::string headers = "HTTP/1.1 200 OK\r\n";
    if (c.cache_control[0] != '\0') headers += std::string("Cache-Control: ") + c.cache_control + "\r\n";
    headers += "\r\n";
    WebCacheLookup lookup = WebCacheStore_Lookup(&local, "http://h/x");
    WebCacheItem_SetResponseHeaders(lookup.item.get(), headers);
    WebCacheItem_Commit(lookup.item, "http://h/x");
    if (c.kept_until >= 0) {
      // The sweep takes its time as an argument, so g_now does not have to move.
      WebCacheStore_SweepExpired(&local, commit + c.kept_until);
      EXPECT_EQ(WebCacheStore_GetEntryCount(&local), 1u);
    }
    WebCacheStore_SweepExpired(&local, commit + c.gone_at);
    EXPECT_EQ(WebCacheStore_GetEntryCount(&local), 0u);
    EXPECT_EQ(WebCacheStore_GetTotal(&local), 0u);
    // Expiry also detaches the item from the store. The item itself lives on because the look-up
    // result still holds it.
    EXPECT_EQ(lookup.item->store.load(), nullptr);
  }
}

TEST_F(WebCacheTest, WaitingItemsNeverExpireByTime) {
  WebCacheLookup lookup = WebCacheStore_Lookup(&store, "http://h/slow");
  // A million seconds is far beyond the default age, but the age runs from the commit and this
  // item has none yet. Dropping it would send a second requester to fetch the same URL.
  WebCacheStore_SweepExpired(&store, g_now + 1e6);
  WebCacheLookup again = WebCacheStore_Lookup(&store, "http://h/slow");
  EXPECT_TRUE(again.wait);
  EXPECT_EQ(again.item, lookup.item);
}

TEST_F(WebCacheTest, TimedSweepRunsOnlyWhenDueOrForced) {
  double start = g_now;
  Put("http://h/a", 10); // max-age 10: due at start + 10
  g_now = start + 30;
  // Forced or due, the sweep expires it; the store's next sweep moves on.
  WebCacheStore_Sweep(&store, false);
  EXPECT_EQ(WebCacheStore_GetEntryCount(&store), 0u);
  // A sweep plans the next one from the current time in whole seconds, not from the time at which
  // it had been due.
  EXPECT_EQ(store.next_sweep, static_cast<int64_t>(start + 30) + WEBCACHE_SWEEP_INTERVAL);

  // A commit with a short age brings the next sweep closer, but an unforced
  // sweep before it keeps the item even when its age has passed.
  g_now = start + 31;
  PutResponse("http://h/b", "HTTP/1.1 200 OK\r\nCache-Control: max-age=2\r\n\r\n", "");
  // The commit pulls the planned sweep forward to its own expiry, start + 33, because that is
  // earlier than the one set by the previous sweep.
  EXPECT_EQ(store.next_sweep, static_cast<int64_t>(start + 31) + 2);
  // Moves the planned sweep by hand past the item's expiry at start + 33. At start + 50 the item
  // is overdue but the sweep is not, which separates the two conditions.
  store.next_sweep = static_cast<int64_t>(start + 100);
  g_now = start + 50;
  WebCacheStore_Sweep(&store, false);
  EXPECT_EQ(WebCacheStore_GetEntryCount(&store), 1u);
  WebCacheStore_Sweep(&store, true);
  EXPECT_EQ(WebCacheStore_GetEntryCount(&store), 0u);
}

// ---- Size budget ---------------------------------------------------------------------

TEST_F(WebCacheTest, LeastRecentlyUsedItemIsEvictedFirst) {
  WebCacheStore_SetBudget(&store, 1000);
  Put("http://h/1", 400);
  Put("http://h/2", 400);
  // This brings the sum to 1200 against a budget of 1000, so one item has to go, and 1 is the
  // oldest.
  Put("http://h/3", 400);
  EXPECT_FALSE(IsHit("http://h/1"));
  EXPECT_TRUE(IsHit("http://h/2"));
  EXPECT_TRUE(IsHit("http://h/3"));
  EXPECT_EQ(WebCacheStore_GetTotal(&store), 800u);

  // A hit makes an item the most recent: now 3 is the oldest.
  EXPECT_TRUE(IsHit("http://h/2"));
  // The probes above touched 2, then 3, then 2 again, so 3 is the least recent when this commit
  // again brings the sum to 1200.
  Put("http://h/4", 400);
  EXPECT_TRUE(IsHit("http://h/2"));
  EXPECT_FALSE(IsHit("http://h/3"));
  EXPECT_TRUE(IsHit("http://h/4"));
  EXPECT_LE(WebCacheStore_GetTotal(&store), 1000u);
}

TEST_F(WebCacheTest, LargeItemIsKeptOnlyWhenItFitsBesideTheMostRecent) {
  {
    // Two items of 300: 800 more cannot sit beside the most recent one.
    WebCacheStore_SetBudget(&store, 1000);
    Put("http://h/a", 300);
    Put("http://h/b", 300);
    // The most recent item and the new one need 300 + 800 = 1100, over the budget of 1000. The
    // newcomer is dropped and both small items stay, so one large response does not empty the
    // store.
    auto big = Put("http://h/big", 800);
    EXPECT_EQ(WebCacheStore_GetTotal(&store), 600u);
    EXPECT_FALSE(IsHit("http://h/big"));
    EXPECT_TRUE(IsHit("http://h/a"));
    EXPECT_TRUE(IsHit("http://h/b"));
    EXPECT_EQ(WebCacheItem_GetBuffer(big.get()).size(), 800u); // the requester keeps its copy
  }
  {
    // One item of 300: the new item is kept and the older one evicted.
    WebCacheStore local;
    WebCacheStore_Construct(&local);
    WebCacheStore_SetBudget(&local, 1000);
    std::string body(300, 'x');
    WebCacheLookup a = WebCacheStore_Lookup(&local, "http://h/a");
    WebCacheItem_AppendData(a.item.get(), body.data(), body.size());
    WebCacheItem_Commit(a.item, "http://h/a");
    std::string large(800, 'y');
    WebCacheLookup big = WebCacheStore_Lookup(&local, "http://h/big");
    WebCacheItem_AppendData(big.item.get(), large.data(), large.size());
    WebCacheItem_Commit(big.item, "http://h/big");
    // The sizes again add up to 1100, but here only one older item is stored, and it is that one
    // which makes way.
    EXPECT_EQ(WebCacheStore_GetTotal(&local), 800u);
    EXPECT_EQ(WebCacheStore_Lookup(&local, "http://h/big").item, big.item);
    EXPECT_EQ(a.item->store.load(), nullptr);
  }
}

TEST_F(WebCacheTest, ItemLargerThanTheBudgetIsNotKept) {
  WebCacheStore_SetBudget(&store, 1000);
  Put("http://h/a", 500);
  // The size is one byte over the whole budget. Evicting the other item could not make room, so it
  // must stay.
  auto huge = Put("http://h/huge", 1001);
  EXPECT_EQ(WebCacheStore_GetTotal(&store), 500u);
  EXPECT_TRUE(IsHit("http://h/a"));
  EXPECT_FALSE(IsHit("http://h/huge"));
  EXPECT_EQ(huge->bytes.size(), 1001u);
}

TEST_F(WebCacheTest, WaitingItemsAreNeverEvicted) {
  WebCacheStore_SetBudget(&store, 1000);
  WebCacheLookup waiting = WebCacheStore_Lookup(&store, "http://h/waiting");
  // Commits 1600 bytes against a budget of 1000, so evictions do happen while the waiting item is
  // in the store.
  for (const char *url : {"http://h/1", "http://h/2", "http://h/3", "http://h/4"}) Put(url, 400);
  WebCacheLookup again = WebCacheStore_Lookup(&store, "http://h/waiting");
  EXPECT_TRUE(again.wait);
  EXPECT_EQ(again.item, waiting.item);
  // It is committed later like any other item.
  std::string body(100, 'w');
  WebCacheItem_AppendData(waiting.item.get(), body.data(), body.size());
  WebCacheItem_Commit(waiting.item, "http://h/waiting");
  EXPECT_TRUE(IsHit("http://h/waiting"));
  EXPECT_LE(WebCacheStore_GetTotal(&store), 1000u);
}

// ---- Registry ------------------------------------------------------------------------

TEST_F(WebCacheTest, RegistryCreatesFindsAndRemovesStores) {
  // The registry is shared by the whole process, so this relies on no earlier test having left a
  // store of that name behind. RemoveAll below clears it again.
  EXPECT_EQ(WebCacheStore_Find("workflow"), nullptr);
  WebCacheStore *workflow = WebCacheStore_GetOrCreate("workflow");
  ASSERT_NE(workflow, nullptr);
  EXPECT_EQ(WebCacheStore_GetOrCreate("workflow"), workflow);
  EXPECT_EQ(WebCacheStore_Find("workflow"), workflow);
  EXPECT_EQ(workflow->budget, WEBCACHE_DEFAULT_BUDGET);
  EXPECT_EQ(workflow->minimum_age, 0);
  WebCacheStore *alias = WebCacheStore_GetOrCreate("alias");
  EXPECT_NE(alias, workflow);
  EXPECT_EQ(WebCacheStore_Find("Workflow"), nullptr); // names compare byte-wise

  WebCacheLookup expiring = WebCacheStore_Lookup(alias, "http://h/a");
  WebCacheItem_Commit(expiring.item, "http://h/a");
  // The item was committed without headers and so has the default age of 10. Eleven seconds later
  // it is expired and the sweep is due, so the unforced SweepAll is enough.
  g_now = g_now + 11;
  WebCacheStore_SweepAll(false);
  EXPECT_EQ(WebCacheStore_GetEntryCount(alias), 0u);

  // An item still being filled outlives its store; its commit goes nowhere.
  WebCacheLookup pending = WebCacheStore_Lookup(workflow, "http://h/doc");
  // The pointers workflow and alias must not be used after this call. The pending item survives
  // through its shared pointer.
  WebCacheStore_RemoveAll();
  EXPECT_EQ(WebCacheStore_Find("workflow"), nullptr);
  EXPECT_EQ(WebCacheStore_Find("alias"), nullptr);
  WebCacheItem_AppendData(pending.item.get(), "abc", 3);
  WebCacheItem_Commit(pending.item, "http://h/doc");
  // The commit still completes for the holder, who can read the three bytes, although no store
  // takes them in.
  EXPECT_TRUE(pending.item->committed);
  EXPECT_EQ(pending.item->bytes.size(), 3u);
}

// ---- Threads -------------------------------------------------------------------------

TEST_F(WebCacheTest, ManyThreadsShareTwoStoresConsistently) {
  WebCacheStore second;
  WebCacheStore_Construct(&second);
  WebCacheStore_SetBudget(&store, 5000);
  WebCacheStore_SetBudget(&second, 3000);
  std::atomic<int> hits{0};
  auto worker = [&](int seed) {
    for (int i = 0; i < 2000; i++) {
      // One step in three goes to the second store, so threads keep switching between the two and
      // their work on each overlaps.
      WebCacheStore *target = (i + seed) % 3 == 0 ? &second : &store;
      // Since 7 and 40 have no common factor, 40 steps in a row visit all 40 URLs. The seed shifts
      // the starting point, so different threads meet on the same URLs.
      std::string url = "http://h/" + std::to_string((i * 7 + seed) % 40);
      WebCacheLookup lookup = WebCacheStore_Lookup(target, url.c_str());
      // A thread never blocks on another's fill; it moves on to the next URL. Each filler below
      // either commits or invalidates, so no entry is left waiting for good.
      if (lookup.wait) continue;
      if (lookup.item->committed) {
        // The reference points into the item. The look-up result keeps the item alive even if
        // another thread evicts it from the store meanwhile.
        const std::vector<uint8_t> &data = WebCacheItem_GetData(lookup.item.get(), true);
        // Every committed body is made of one repeated letter.
        if (!data.empty() && data.front() == data.back()) hits++;
        continue;
      }
      if (i % 11 == 0) {
        WebCacheItem_Invalidate(lookup.item.get());
        continue;
      }
      // Sizes run from 50 to 530 bytes, enough for 40 URLs to overrun the budgets and cause
      // evictions. The letter identifies the thread, so a body mixed from two fillers could show
      // different first and last letters.
      std::string body(50 + (i % 13) * 40, static_cast<char>('a' + seed));
      WebCacheItem_AppendData(lookup.item.get(), body.data(), body.size());
      WebCacheItem_Commit(lookup.item, url.c_str());
      // The clock does not move in this test, so these forced sweeps add contention without
      // expiring anything by age.
      if (i % 97 == 0) WebCacheStore_Sweep(target, true);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) threads.emplace_back(worker, t);
  // The checks below read the stores' internals directly, so all threads must have ended first.
  for (auto &thread : threads) thread.join();

  EXPECT_GT(hits.load(), 0);
  for (WebCacheStore *s : {&store, &second}) {
    uint64_t sum = 0;
    for (auto &[url, entry] : s->items_) {
      // An entry is charged for its bytes only once its item is committed; an item still being
      // filled counts as 0. The total must equal the sum of these charges, or the budget would
      // drift away from what is really held.
      EXPECT_EQ(entry.accounted, entry.item->committed ? entry.item->bytes.size() : 0u);
      sum += entry.accounted;
    }
    EXPECT_EQ(s->total, sum);
    EXPECT_LE(s->total, s->budget);
    size_t listed = 0;
    for (auto &[url, entry] : s->items_) listed += entry.listed ? 1 : 0;
    // The recency list must hold exactly one place for each entry marked as listed. A leftover or
    // missing place would upset the choice of what to evict.
    EXPECT_EQ(s->recency.size(), listed);
  }
}

// ---- Requests through the pool against a local server ----------------------------------

struct SeenStatuses {
  std::vector<int32_t> statuses;
};

// The user pointer is the SeenStatuses passed at registration, which must outlive the request's
// run. Statuses are kept in the order of the calls, because the tests compare the sequence.
bool RecordStatus(WebRequest * /*request*/, void *user, int32_t status) {
  static_cast<SeenStatuses *>(user)->statuses.push_back(status);
  return true;
}

// Runs real requests against a local server, so a test can tell a stored answer from a fetched one
// by the server's request count. No test clock is installed here.
class WebCacheTransfer : public ::testing::Test {
protected:
  void SetUp() override { WebCacheStore_Construct(&store_); }

  // Runs a GET (or the given method) for path with the store attached.
  std::unique_ptr<WebRequest> Fetch(const std::string &path, SeenStatuses *seen = nullptr,
                                    int32_t method = WEBREQUEST_METHOD_GET) {
    auto request = harness_.Make(server_.Url(path));
    // Attaching the store is what brings the cache into play, and it has to happen before Submit.
    request->cache_store = &store_;
    request->method = method;
    if (seen != nullptr) WebRequest_SetResponseCallback(request.get(), seen, RecordStatus);
    // Fetch returns a value, so the ASSERT macros, which return void, cannot be used here. A
    // failure is recorded and the test runs on.
    EXPECT_TRUE(request->Submit());
    EXPECT_TRUE(harness_.RunToCompletion({request.get()}));
    return request;
  }

  WebPoolHarness harness_;
  HttpTestServer server_;
  WebCacheStore store_;
};

TEST_F(WebCacheTransfer, RepeatedGetIsAnsweredFromTheStore) {
  HttpTestResponse doc;
  doc.headers = {{"Cache-Control", "max-age=600"}, {"X-Origin", "server"}};
  doc.body = "the document";
  server_.SetResponse("/doc", doc);

  auto first = Fetch("/doc");
  EXPECT_FALSE(first->from_cache);
  EXPECT_EQ(WebPoolHarness::Body(first.get()), "the document");
  EXPECT_EQ(server_.RequestCount(), 1u);

  SeenStatuses seen;
  auto second = Fetch("/doc", &seen);
  EXPECT_TRUE(second->from_cache);
  EXPECT_EQ(WebPoolHarness::Error(second.get()), 0);
  EXPECT_EQ(WebRequest_GetResponseCode(second.get()), 200);
  EXPECT_EQ(WebPoolHarness::Body(second.get()), "the document");
  EXPECT_TRUE(WebRequest_HasResponseHeader(second.get(), "X-Origin"));
  // The callback is still told 200, although no second request reached the server.
  EXPECT_EQ(seen.statuses, (std::vector<int32_t>{200}));
  EXPECT_EQ(second->content_length, 12);
  EXPECT_TRUE(second->cache_state_filled);
  // This is the state as it was before the present hit was counted, hence 0, while the item itself
  // shows 1 below. That last look-up does not raise the count.
  EXPECT_EQ(second->cache_state.hit_count, 0);
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(WebCacheStore_Lookup(&store_, server_.Url("/doc").c_str()).item->hit_count, 1u);

  // Other methods neither fill nor use the store.
  auto post = Fetch("/doc", nullptr, WEBREQUEST_METHOD_POST);
  EXPECT_FALSE(post->from_cache);
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(WebCacheTransfer, RequestsThatMustNotBeStoredGoToTheServerEachTime) {
  struct Case {
    const char *path;
    const char *cache_control;
    int status;
  };
  const Case cases[] = {
      {"/nostore", "no-store", 200},
      {"/expired", "max-age=-5", 200}, // stale at once; swept before the second request
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // Starts the server's count from zero, so that each case can expect exactly 2.
    server_.ClearRequests();
    HttpTestResponse answer;
    answer.headers = {{"Cache-Control", c.cache_control}};
    answer.body = "x";
    server_.SetResponse(c.path, answer);
    Fetch(c.path);
    WebCacheStore_Sweep(&store_, true);
    auto again = Fetch(c.path);
    EXPECT_FALSE(again->from_cache);
    EXPECT_EQ(WebPoolHarness::Body(again.get()), "x");
    EXPECT_EQ(server_.RequestCount(), 2u);
  }
}

TEST_F(WebCacheTransfer, NoCacheAnswerIsRevalidatedAndReplayedOn304) {
  // The server runs the handler on its own thread while the test changes the version, hence the
  // atomic.
  std::atomic<int> version{1};
  server_.SetHandler([&](const HttpTestRequest &request) {
    HttpTestResponse response;
    // The document changes when the version moves; until then a conditional
    // request is told it is unchanged.
    static int served = 0;
    // The header alone is not enough for a 304: the version last sent in full must still be the
    // current one. After the version moves to 2, served is still 1 and the full document goes out.
    if (request.HasHeader("If-Modified-Since") && served == version) {
      response.status = 304;
      return response;
    }
    served = version;
    // The no-cache answer is stored but has to be confirmed with the server before each reuse,
    // which is why every Fetch in this test raises the request count.
    response.headers = {{"Cache-Control", "no-cache"}, {"ETag", "\"v" + std::to_string(version) + "\""}};
    response.body = "version " + std::to_string(version);
    return response;
  });
  auto first = Fetch("/page");
  EXPECT_EQ(WebPoolHarness::Body(first.get()), "version 1");
  EXPECT_FALSE(server_.Requests()[0].HasHeader("If-Modified-Since"));

  SeenStatuses seen;
  auto second = Fetch("/page", &seen);
  ASSERT_EQ(server_.RequestCount(), 2u);
  EXPECT_TRUE(server_.Requests()[1].HasHeader("If-Modified-Since"));
  EXPECT_TRUE(second->from_cache);
  EXPECT_EQ(WebRequest_GetResponseCode(second.get()), 200);
  EXPECT_EQ(WebPoolHarness::Body(second.get()), "version 1");
  // The server sent only the 304; the 200 comes from the stored response. The request's final code
  // stays 200, so a caller that ignores the callback sees an ordinary answer.
  EXPECT_EQ(seen.statuses, (std::vector<int32_t>{200, 304}));
  EXPECT_EQ(second->cache_state.etag, "\"v1\"");

  // A changed document replaces the stored one, which the next 304 replays.
  version = 2;
  auto third = Fetch("/page");
  EXPECT_FALSE(third->from_cache);
  EXPECT_EQ(WebPoolHarness::Body(third.get()), "version 2");
  // The server answers this one with 304, so the body can only come from the store and shows that
  // version 2 replaced version 1 there.
  auto fourth = Fetch("/page");
  EXPECT_EQ(server_.RequestCount(), 4u);
  EXPECT_TRUE(fourth->from_cache);
  EXPECT_EQ(WebPoolHarness::Body(fourth.get()), "version 2");
}

TEST_F(WebCacheTransfer, SecondOfTwoConcurrentRequestsWaitsForTheFirst) {
  HttpTestResponse doc;
  doc.headers = {{"Cache-Control", "max-age=600"}};
  doc.body = "shared";
  server_.SetResponse("/shared", doc);
  auto first = harness_.Make(server_.Url("/shared"));
  auto second = harness_.Make(server_.Url("/shared"));
  first->cache_store = &store_;
  second->cache_store = &store_;
  // The order of the two Submit calls makes the first request the filler. Both are submitted
  // before either is run to completion, so the second finds an uncommitted item and waits.
  ASSERT_TRUE(first->Submit());
  ASSERT_TRUE(second->Submit());
  ASSERT_TRUE(harness_.RunToCompletion({first.get(), second.get()}));
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_FALSE(first->from_cache);
  EXPECT_TRUE(second->from_cache);
  EXPECT_EQ(WebPoolHarness::Body(second.get()), "shared");
}

TEST_F(WebCacheTransfer, CancelledFillerLetsAWaitingRequestFetchItself) {
  // The gate holds the handler's answer back, which keeps the filler in flight for as long as the
  // test needs.
  Gate gate;
  server_.SetHandler([&](const HttpTestRequest &) {
    gate.Wait();
    HttpTestResponse response;
    response.body = "late";
    return response;
  });
  auto filler = harness_.Make(server_.Url("/slow"));
  auto waiter = harness_.Make(server_.Url("/slow"));
  filler->cache_store = &store_;
  waiter->cache_store = &store_;
  ASSERT_TRUE(filler->Submit());
  ASSERT_TRUE(waiter->Submit());
  // One request held at the gate means that the filler has reached the server while the waiter has
  // sent nothing of its own.
  ASSERT_TRUE(harness_.PumpUntil([&] { return gate.Waiting() == 1; }));
  // Cancelling has to come before the gate opens, otherwise the filler could complete and commit,
  // and the waiter would be answered from the store.
  filler->Cancel();
  gate.Open();
  // Only the waiter is run to completion. Its own request passes through the same handler, so the
  // gate must stay open after Open.
  ASSERT_TRUE(harness_.RunToCompletion({waiter.get()}));
  EXPECT_EQ(WebPoolHarness::Body(waiter.get()), "late");
  EXPECT_FALSE(waiter->from_cache);
}

} // namespace
