// The offset cache: least recently used entries go first and a hit makes
// an entry the newest; keys leave the hash index with their entries; an
// entry larger than the whole cache empties it and is not kept; a disabled
// cache counts nothing; bytes copied out under the lock stay whole while
// workers store and evict at the same time; an entry counts as verified
// only for the check of the reader that stored it.
#include "base/offsetcache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/dictionary.h"
#include "tests/support/repo_builder.h"
#include "tests/support/storage_harness.h"

namespace {

constexpr int32_t kBlock = 4096;

class OffsetCacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    cache_ = OffsetCache_Create();
    OffsetCache_SetLogCallback(cache_, &lines_, StorageHarness_LogLine);
  }
  void TearDown() override { OffsetCache_Release(&cache_); }
  bool Store(int64_t key, int32_t length) {
    std::string bytes = Repo_Bytes(static_cast<size_t>(length), static_cast<uint32_t>(key));
    return OffsetCache_Store(cache_, key, bytes.data(), length);
  }
  // A hit whose bytes are those stored for key.
  bool Hit(int64_t key, int32_t length) {
    std::string out(static_cast<size_t>(length), '\0');
    if (!OffsetCache_Lookup(cache_, key, out.data(), length)) return false;
    EXPECT_TRUE(out == Repo_Bytes(static_cast<size_t>(length), static_cast<uint32_t>(key))) << key;
    return true;
  }
  int64_t Status(const char *key) {
    Dictionary *dict = Dictionary_Create();
    OffsetCache_GetStatus(cache_, dict);
    int64_t value = -1;
    Dictionary_GetInt64(dict, key, &value);
    Dictionary_Release(&dict);
    return value;
  }

  OffsetCache *cache_ = nullptr;
  StorageLogLines lines_;
};

TEST_F(OffsetCacheTest, ADisabledCacheKeepsNothingAndCountsNothing) {
  EXPECT_FALSE(Store(0, 100));
  EXPECT_FALSE(Hit(0, 100));
  EXPECT_EQ(Status("hits"), 0);
  EXPECT_EQ(Status("misses"), 0);
  EXPECT_EQ(Status("used"), 0);
  // Setting a size and then 0 again drops what was kept.
  OffsetCache_SetSize(cache_, 4 * kBlock);
  EXPECT_TRUE(Store(0, 100));
  OffsetCache_SetSize(cache_, 0);
  EXPECT_FALSE(Hit(0, 100));
  EXPECT_EQ(Status("used"), 0);
  EXPECT_EQ(Status("misses"), 0);
}

TEST_F(OffsetCacheTest, OnlyTheInsertionThatAReaderStoredIsMarkedVerifiedAndOnlyForItsCheck) {
  OffsetCache_SetSize(cache_, 2 * kBlock);
  const std::string bytes = Repo_Bytes(kBlock, 7);
  const std::string check = "digest-7/index-1/size-4096";
  const std::string other = "digest-8/index-1/size-4096";
  auto verified = [&](int64_t key, const std::string &with) {
    std::string out(kBlock, '\0');
    bool result = false;
    EXPECT_TRUE(OffsetCache_LookupVerified(cache_, key, out.data(), kBlock, with.data(),
                                           static_cast<int32_t>(with.size()), &result));
    EXPECT_TRUE(out == bytes);
    return result;
  };
  uint64_t stamp = 0;
  ASSERT_TRUE(OffsetCache_StoreStamped(cache_, 0, bytes.data(), kBlock, &stamp));
  ASSERT_NE(stamp, 0u);
  EXPECT_FALSE(verified(0, check)) << "stored but not checked yet";
  // A second store of the key keeps the first bytes and made nothing: it
  // has no entry of its own to vouch for.
  uint64_t again = 1;
  ASSERT_TRUE(OffsetCache_StoreStamped(cache_, 0, bytes.data(), kBlock, &again));
  EXPECT_EQ(again, 0u);
  EXPECT_FALSE(OffsetCache_MarkVerified(cache_, 0, again, check.data(), static_cast<int32_t>(check.size())));
  EXPECT_FALSE(OffsetCache_MarkVerified(cache_, 0, stamp + 1, check.data(), static_cast<int32_t>(check.size())));
  EXPECT_FALSE(OffsetCache_MarkVerified(cache_, 0, stamp, check.data(), OFFSETCACHE_CHECK_SIZE + 1));
  EXPECT_FALSE(verified(0, check));
  ASSERT_TRUE(OffsetCache_MarkVerified(cache_, 0, stamp, check.data(), static_cast<int32_t>(check.size())));
  EXPECT_TRUE(verified(0, check));
  EXPECT_FALSE(verified(0, other)) << "vouched for another digest";
  EXPECT_FALSE(verified(0, check.substr(0, 10))) << "a prefix of the check";
  bool result = true;
  std::string out(kBlock, '\0');
  ASSERT_TRUE(OffsetCache_LookupVerified(cache_, 0, out.data(), kBlock, nullptr, 0, &result));
  EXPECT_FALSE(result) << "no check asked for";
  // Evicted and stored again: the new insertion is unverified, and the old
  // stamp no longer reaches it.
  ASSERT_TRUE(Store(kBlock, kBlock));
  ASSERT_TRUE(Store(2 * kBlock, kBlock));
  ASSERT_FALSE(Hit(0, kBlock));
  uint64_t fresh = 0;
  ASSERT_TRUE(OffsetCache_StoreStamped(cache_, 0, bytes.data(), kBlock, &fresh));
  EXPECT_GT(fresh, stamp);
  EXPECT_FALSE(OffsetCache_MarkVerified(cache_, 0, stamp, check.data(), static_cast<int32_t>(check.size())));
  EXPECT_FALSE(verified(0, check));
}

TEST_F(OffsetCacheTest, LeastRecentlyUsedEntriesGoFirst) {
  OffsetCache_SetSize(cache_, 3 * kBlock);
  ASSERT_TRUE(Store(10, 1000));
  ASSERT_TRUE(Store(20, kBlock));
  ASSERT_TRUE(Store(30, 7));
  EXPECT_EQ(Status("used"), 1000 + kBlock + 7);
  // Storing a present key again keeps one entry and makes it the newest;
  // a hit does the same.
  ASSERT_TRUE(Store(10, 1000));
  EXPECT_EQ(OffsetCache_GetEntryCount(cache_), 3);
  EXPECT_TRUE(Hit(20, kBlock));
  // 30 is now the oldest.
  ASSERT_TRUE(Store(40, 1));
  EXPECT_FALSE(Hit(30, 7));
  EXPECT_TRUE(Hit(10, 1000));
  EXPECT_TRUE(Hit(20, kBlock));
  EXPECT_TRUE(Hit(40, 1));
  EXPECT_EQ(lines_.CountPrefix("Evict (30) (7)"), 1);
  EXPECT_EQ(lines_.CountPrefix("Alloc (40) (1)"), 1);
  // A two-block entry evicts the two oldest (10, then 20).
  ASSERT_TRUE(Store(50, kBlock + 1));
  EXPECT_FALSE(Hit(10, 1000));
  EXPECT_FALSE(Hit(20, kBlock));
  EXPECT_TRUE(Hit(40, 1));
  EXPECT_TRUE(Hit(50, kBlock + 1));
  EXPECT_EQ(Status("used"), 1 + kBlock + 1);
  EXPECT_EQ(Status("hits"), 6);
  EXPECT_EQ(Status("misses"), 3);
  EXPECT_EQ(Status("readBytes"), 2 * kBlock + 1000 + 2 + kBlock + 1);
  EXPECT_EQ(Status("size"), 3 * kBlock);
}

TEST_F(OffsetCacheTest, AnEntryLargerThanTheCacheEmptiesItAndIsNotKept) {
  OffsetCache_SetSize(cache_, 2 * kBlock);
  ASSERT_TRUE(Store(1, 100));
  ASSERT_TRUE(Store(2, 100));
  EXPECT_TRUE(Store(3, 2 * kBlock + 1));
  EXPECT_EQ(lines_.CountPrefix("Unable to clear enough cache space (8193)"), 1);
  EXPECT_EQ(OffsetCache_GetEntryCount(cache_), 0);
  EXPECT_EQ(Status("used"), 0);
  EXPECT_FALSE(Hit(1, 100));
  EXPECT_FALSE(Hit(3, 2 * kBlock + 1));
  // The cache works on afterwards.
  ASSERT_TRUE(Store(4, 2 * kBlock));
  EXPECT_TRUE(Hit(4, 2 * kBlock));
}

TEST_F(OffsetCacheTest, ClearKeepsCountsAndResetDropsThem) {
  OffsetCache_SetSize(cache_, 8 * kBlock);
  Store(1, 10);
  Hit(1, 10);
  Hit(2, 10);
  OffsetCache_Clear(cache_);
  EXPECT_EQ(Status("used"), 0);
  EXPECT_FALSE(Hit(1, 10));
  EXPECT_EQ(Status("hits"), 1);
  EXPECT_EQ(Status("misses"), 2);
  Store(1, 10);
  OffsetCache_ResetStatistics(cache_);
  EXPECT_EQ(Status("used"), 0);
  EXPECT_EQ(Status("hits"), 0);
  EXPECT_EQ(Status("misses"), 0);
  EXPECT_EQ(Status("readBytes"), 0);
  EXPECT_EQ(OffsetCache_GetEntryCount(cache_), 0);
}

// Entries lent in place: present ones are pinned (verified only for their
// own check), absent ones are reported; pinned entries are never evicted, and
// their bytes outlive a clear and a new size until the last unpin, after
// which the pool takes the size it was given.
TEST_F(OffsetCacheTest, PinnedEntriesOutliveEvictionClearAndResize) {
  OffsetCache_SetSize(cache_, 3 * kBlock);
  const std::string check = "digest-1/index-0/size-4096";
  uint64_t stamp = 0;
  std::string one = Repo_Bytes(kBlock, 1);
  ASSERT_TRUE(OffsetCache_StoreStamped(cache_, 1, one.data(), kBlock, &stamp));
  ASSERT_TRUE(OffsetCache_MarkVerified(cache_, 1, stamp, check.data(), static_cast<int32_t>(check.size())));
  ASSERT_TRUE(Store(2, kBlock));
  ASSERT_TRUE(Store(3, kBlock));
  OffsetCachePin pins[4] = {};
  const int64_t keys[4] = {1, 2, 9, 3};
  for (int k = 0; k < 4; ++k) {
    pins[k].key = keys[k];
    pins[k].length = kBlock;
    pins[k].check_size = static_cast<int32_t>(check.size());
    std::memcpy(pins[k].check, check.data(), check.size());
  }
  pins[3].length = 100; // not the entry's length: not lent
  ASSERT_EQ(OffsetCache_PinPresent(cache_, pins, 4), 2);
  EXPECT_TRUE(pins[0].verified);
  EXPECT_FALSE(pins[1].verified) << "never checked";
  EXPECT_EQ(pins[2].bytes, nullptr);
  EXPECT_EQ(pins[3].bytes, nullptr);
  EXPECT_EQ(Status("hits"), 2);
  EXPECT_EQ(Status("misses"), 0);
  EXPECT_EQ(OffsetCache_GetPinCount(cache_), 2);
  auto lent_whole = [&] {
    return std::string(reinterpret_cast<const char *>(pins[0].bytes), kBlock) == one &&
           std::string(reinterpret_cast<const char *>(pins[1].bytes), kBlock) == Repo_Bytes(kBlock, 2);
  };
  // New entries evict the unpinned ones only, and then find no room.
  ASSERT_TRUE(Store(4, kBlock));
  EXPECT_FALSE(Hit(3, kBlock));
  ASSERT_TRUE(Store(5, 2 * kBlock));
  EXPECT_EQ(lines_.CountPrefix("Unable to clear enough cache space"), 1);
  EXPECT_FALSE(Hit(4, kBlock));
  EXPECT_TRUE(Hit(1, kBlock));
  EXPECT_TRUE(Hit(2, kBlock));
  EXPECT_TRUE(lent_whole());
  // Cleared and resized while lent: the bytes stay, the entries are gone.
  OffsetCache_Clear(cache_);
  EXPECT_FALSE(Hit(1, kBlock));
  OffsetCache_SetSize(cache_, 5 * kBlock);
  ASSERT_TRUE(Store(6, kBlock));
  EXPECT_TRUE(lent_whole());
  EXPECT_TRUE(OffsetCache_UnpinAll(cache_, pins, 4));
  EXPECT_EQ(OffsetCache_GetPinCount(cache_), 0);
  EXPECT_FALSE(OffsetCache_UnpinAll(cache_, pins, 1)) << "unpinned twice";
  // The pool has its new size now.
  for (int64_t key = 10; key < 15; ++key) ASSERT_TRUE(Store(key, kBlock));
  for (int64_t key = 10; key < 15; ++key) EXPECT_TRUE(Hit(key, kBlock)) << key;
}

// Many small segments, as a piece of many small files has: every key is
// found again after thousands of stores and evictions.
TEST_F(OffsetCacheTest, ManyKeysStayFindableThroughEvictions) {
  OffsetCache_SetLogCallback(cache_, nullptr, nullptr);
  constexpr int32_t kSlots = 500;
  OffsetCache_SetSize(cache_, kSlots * kBlock);
  for (int64_t key = 0; key < 4 * kSlots; ++key) ASSERT_TRUE(Store(key * 37, 1 + static_cast<int32_t>(key % 50)));
  EXPECT_EQ(OffsetCache_GetEntryCount(cache_), kSlots);
  for (int64_t key = 0; key < 4 * kSlots; ++key)
    EXPECT_EQ(Hit(key * 37, 1 + static_cast<int32_t>(key % 50)), key >= 3 * kSlots) << key;
}

// Lookups copy their bytes while the lock is held, so stores that evict on
// other threads never leave a torn copy.
TEST_F(OffsetCacheTest, CopiesStayWholeWhileWorkersStoreAndEvict) {
  OffsetCache_SetLogCallback(cache_, nullptr, nullptr);
  OffsetCache_SetSize(cache_, 8 * kBlock);
  constexpr int32_t kLength = 3000;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([this, t] {
      for (int64_t i = 0; i < 400; ++i) {
        int64_t key = (i % 20) * 4 + t;
        Store(key, kLength);
        std::string out(kLength, '\0');
        if (OffsetCache_Lookup(cache_, key, out.data(), kLength)) {
          ASSERT_TRUE(out == Repo_Bytes(kLength, static_cast<uint32_t>(key))) << key;
        }
      }
    });
  }
  for (std::thread &worker : workers) worker.join();
  EXPECT_LE(Status("used"), 8 * kBlock);
  EXPECT_GT(Status("hits") + Status("misses"), 0);
}

using OffsetCacheDeathTest = OffsetCacheTest;

TEST_F(OffsetCacheDeathTest, ALengthOtherThanTheEntrysOrAnEmptyEntryAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OffsetCache_SetSize(cache_, 2 * kBlock);
  Store(5, 100);
  std::string out(200, '\0');
  EXPECT_DEATH(OffsetCache_Lookup(cache_, 5, out.data(), 99), "Cache corrupted");
  EXPECT_DEATH(OffsetCache_Store(cache_, 6, out.data(), 0), "OffsetCache length must be greater than 0");
}

} // namespace
