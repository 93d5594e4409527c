// Block pools: alignment, first fit, sizes while blocks are in use, the leak
// line at deletion in a real log file, and the aborts of misuse.
#include "core/blockpool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/log.h"
#include "tests/support/temp_home.h"

namespace {

class BlockPoolTest : public ::testing::Test {
protected:
  void SetUp() override { pool_ = BlockPool_Create(__FILE__, __LINE__); }
  void TearDown() override {
    if (pool_ != nullptr) BlockPool_Delete(&pool_);
  }
  int64_t BlockOf(void *pointer) {
    return (static_cast<uint8_t *>(pointer) - pool_->base) / BLOCKPOOL_BLOCK_SIZE;
  }
  BlockPool *pool_ = nullptr;
};

TEST_F(BlockPoolTest, SizeGivesAlignedWritableBlocks) {
  EXPECT_EQ(pool_->block_size, 4096);
  void *pointer = reinterpret_cast<void *>(1);
  // An empty pool has no blocks.
  EXPECT_FALSE(BlockPool_Alloc(pool_, 1, &pointer));
  EXPECT_EQ(pointer, nullptr);

  ASSERT_TRUE(BlockPool_SetSize(pool_, 3 * 4096 + 1));
  EXPECT_EQ(BitField_GetBitCount(pool_->bitfield_handle), 4);
  // A mapping of its own: the blocks fill it from its first byte, which
  // starts on a huge page so that a pool of megabytes faults once per 2 MiB.
  EXPECT_EQ(pool_->base, pool_->buffer);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pool_->base) % (2u << 20), 0u);
  EXPECT_EQ(pool_->buffer_size, 4 * 4096);

  ASSERT_TRUE(BlockPool_Alloc(pool_, 4 * 4096, &pointer));
  EXPECT_EQ(pointer, pool_->base);
  std::memset(pointer, 0x5a, 4 * 4096);
  ASSERT_TRUE(BlockPool_Free(pool_, 4 * 4096, &pointer));
  EXPECT_EQ(pointer, nullptr);
}

TEST_F(BlockPoolTest, AllocationsTakeWholeBlocksFirstFit) {
  ASSERT_TRUE(BlockPool_SetSize(pool_, 8 * 4096));
  void *a = nullptr;
  void *b = nullptr;
  void *c = nullptr;
  ASSERT_TRUE(BlockPool_Alloc(pool_, 4097, &a)); // two blocks
  EXPECT_EQ(BlockOf(a), 0);
  ASSERT_TRUE(BlockPool_Alloc(pool_, 4096, &b));
  EXPECT_EQ(BlockOf(b), 2);
  ASSERT_TRUE(BlockPool_Alloc(pool_, 1, &c));
  EXPECT_EQ(BlockOf(c), 3);
  EXPECT_EQ(BitField_GetSetCount(pool_->bitfield_handle), 4);

  // The hole left by a is the lowest run that fits.
  ASSERT_TRUE(BlockPool_Free(pool_, 4097, &a));
  void *d = nullptr;
  ASSERT_TRUE(BlockPool_Alloc(pool_, 3 * 4096, &d));
  EXPECT_EQ(BlockOf(d), 4);
  void *e = nullptr;
  ASSERT_TRUE(BlockPool_Alloc(pool_, 2 * 4096, &e));
  EXPECT_EQ(BlockOf(e), 0);
  void *f = nullptr;
  EXPECT_FALSE(BlockPool_Alloc(pool_, 2 * 4096, &f));
  EXPECT_EQ(f, nullptr);
  ASSERT_TRUE(BlockPool_Alloc(pool_, 4096, &f));
  EXPECT_EQ(BlockOf(f), 7);

  for (void **p : {&b, &c, &f}) ASSERT_TRUE(BlockPool_Free(pool_, 4096, p));
  ASSERT_TRUE(BlockPool_Free(pool_, 3 * 4096, &d));
  ASSERT_TRUE(BlockPool_Free(pool_, 2 * 4096, &e));
  EXPECT_TRUE(BitField_IsEmpty(pool_->bitfield_handle));
}

TEST_F(BlockPoolTest, GapsRefuseLongerRuns) {
  ASSERT_TRUE(BlockPool_SetSize(pool_, 3 * 4096));
  void *blocks[3] = {};
  for (void *&block : blocks) ASSERT_TRUE(BlockPool_Alloc(pool_, 4096, &block));
  ASSERT_TRUE(BlockPool_Free(pool_, 4096, &blocks[1]));
  void *pointer = nullptr;
  EXPECT_FALSE(BlockPool_Alloc(pool_, 2 * 4096, &pointer));
  ASSERT_TRUE(BlockPool_Alloc(pool_, 4096, &pointer));
  EXPECT_EQ(BlockOf(pointer), 1);
  for (void *block : {blocks[0], blocks[2], pointer})
    ASSERT_TRUE(BlockPool_Free(pool_, 4096, &block));
}

// A zero-byte request would otherwise be handed a block that someone else owns.
TEST_F(BlockPoolTest, EmptyRequestsGetNothing) {
  ASSERT_TRUE(BlockPool_SetSize(pool_, 4096));
  void *used = nullptr;
  ASSERT_TRUE(BlockPool_Alloc(pool_, 4096, &used));
  for (int32_t size : {0, -5}) {
    void *pointer = reinterpret_cast<void *>(1);
    EXPECT_FALSE(BlockPool_Alloc(pool_, size, &pointer));
    EXPECT_EQ(pointer, nullptr);
  }
  ASSERT_TRUE(BlockPool_Free(pool_, 4096, &used));
}

TEST_F(BlockPoolTest, SizeChangesOnlyWhileNothingIsInUse) {
  ASSERT_TRUE(BlockPool_SetSize(pool_, 2 * 4096));
  uint8_t *buffer = pool_->buffer;
  void *pointer = nullptr;
  ASSERT_TRUE(BlockPool_Alloc(pool_, 100, &pointer));
  // The same size is accepted at once; another one is refused and the buffer kept.
  EXPECT_TRUE(BlockPool_SetSize(pool_, 2 * 4096));
  EXPECT_FALSE(BlockPool_SetSize(pool_, 5 * 4096));
  EXPECT_EQ(pool_->buffer, buffer);
  EXPECT_EQ(pool_->size, 2 * 4096);
  ASSERT_TRUE(BlockPool_Free(pool_, 100, &pointer));

  ASSERT_TRUE(BlockPool_SetSize(pool_, 5 * 4096));
  EXPECT_EQ(BitField_GetBitCount(pool_->bitfield_handle), 5);
  for (int32_t size : {0, -1}) {
    ASSERT_TRUE(BlockPool_SetSize(pool_, size));
    EXPECT_EQ(BitField_GetBitCount(pool_->bitfield_handle), 0);
    EXPECT_EQ(pool_->buffer, nullptr);
    EXPECT_FALSE(BlockPool_Alloc(pool_, 1, &pointer));
  }
}

TEST(BlockPoolLogTest, DeleteReportsBlocksStillInUse) {
  TempHome home;
  std::string path = home.Join("pool.log");
  Debug_SetFlags(DEBUG_FLAG_FILE);
  Log_Open(Log_Get(), "prog --debug", path.c_str(), LOG_DEBUG);
  BlockPool *pool = BlockPool_Create("owner.cpp", 42);
  ASSERT_TRUE(BlockPool_SetSize(pool, 4 * 4096));
  void *pointer = nullptr;
  ASSERT_TRUE(BlockPool_Alloc(pool, 3 * 4096, &pointer));
  EXPECT_TRUE(BlockPool_Delete(&pool));
  EXPECT_EQ(pool, nullptr);
  BlockPool *clean = BlockPool_Create("clean.cpp", 7);
  ASSERT_TRUE(BlockPool_SetSize(clean, 4096));
  EXPECT_TRUE(BlockPool_Delete(&clean));
  Debug_SetFlags(0);
  Log_Open(Log_Get(), "", nullptr, LOG_DEBUG);

  std::string log = ReadTextFile(path);
  EXPECT_NE(log.find("DEBUG - Not all block pool memory was freed (3) for (owner.cpp/42)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("clean.cpp"), std::string::npos) << log;
}

TEST(BlockPoolDeathTest, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BlockPool *pool = BlockPool_Create(__FILE__, __LINE__);
  ASSERT_TRUE(BlockPool_SetSize(pool, 4 * 4096));
  void *pointer = nullptr;
  ASSERT_TRUE(BlockPool_Alloc(pool, 4096, &pointer));
  const char kUnallocated[] =
      "Assertion failed \\(BitField_IsRangeSet\\(self->bitfield_handle, block_start, "
      "block_count\\)\\) Attempt to free unallocated memory";
  // Blocks not in use, a run reaching into free blocks, and pointers that are
  // not the start of one of the pool's blocks.
  void *free_block = pool->base + 2 * 4096;
  EXPECT_DEATH(BlockPool_Free(pool, 4096, &free_block), kUnallocated);
  void *run = pointer;
  EXPECT_DEATH(BlockPool_Free(pool, 2 * 4096, &run), kUnallocated);
  void *inside = pool->base + 10;
  EXPECT_DEATH(BlockPool_Free(pool, 4096, &inside), kUnallocated);
  uint8_t elsewhere[16];
  void *foreign = elsewhere;
  EXPECT_DEATH(BlockPool_Free(pool, 4096, &foreign), kUnallocated);
  void *past = pool->base + 4 * 4096;
  EXPECT_DEATH(BlockPool_Free(pool, 4096, &past), kUnallocated);

  EXPECT_DEATH(BlockPool_Alloc(nullptr, 1, &pointer), "Pointer is NULL");
  EXPECT_DEATH(BlockPool_Alloc(pool, 1, nullptr), "Pointer is NULL");
  EXPECT_DEATH(BlockPool_Free(pool, 1, nullptr), "Pointer is NULL");
  EXPECT_DEATH(BlockPool_Delete(nullptr), "Pointer is NULL");
  uint32_t not_a_pool[16] = {};
  EXPECT_DEATH(BlockPool_SetSize(reinterpret_cast<BlockPool *>(not_a_pool), 1),
               "Class mismatch pointer .*expected 0x65d358e0 but was 0x00000000");
  ASSERT_TRUE(BlockPool_Free(pool, 4096, &pointer));
  BlockPool_Delete(&pool);
}

} // namespace
