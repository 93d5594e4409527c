// The memory layer in each of its modes: guards, tracking, counters, the leak
// report and its exit code, and requests that cannot be represented.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined(KVT_MEMORY_PLAIN)
#include <mimalloc.h>
#endif

#include "core/core.h"
#include "tests/support/child.h"
#include "tests/support/temp_home.h"

#if defined(__SANITIZE_ADDRESS__)
#define KVT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVT_TEST_ASAN 1
#endif
#endif

#if defined(KVT_TEST_ASAN)
// Whether the sanitizer's allocator holds p as the start of a live block.
extern "C" int __sanitizer_get_ownership(const volatile void *p);
#endif

static const char kModule[] = "tests/core/memory";

namespace {

// Switches the layer into one mode for the length of a test.
class MemoryMode_ : public ::testing::Test {
protected:
  void Use(MemoryMode mode) { ASSERT_TRUE(Memory_InitMode(mode)); }
  void TearDown() override { Memory_Uninit(); }
};

using GuardedMemory = MemoryMode_;
using TrackedMemory = MemoryMode_;
using CrtMemory = MemoryMode_;

// The bytes around a guarded block, worked out byte by byte here: K is the
// block start (16 bytes before the caller's bytes) xor 0x55..55; the first
// four bytes hold the size xor the mask whose byte i is low8(K >> i) ^ 0xCC;
// K2 is K xor that stored word (sign-extended); the next 12 bytes are bytes 4
// to 15 and the 16 bytes after the caller's bytes all 16 of the pattern whose
// byte i is low8(K2 >> i) ^ 0xCC.
void ExpectGuardBytes(const uint8_t *data, int64_t size) {
  const uint8_t *start = data - 16;
  uint64_t key = reinterpret_cast<uintptr_t>(start) ^ 0x5555555555555555ull;
  uint32_t mask = 0;
  for (int i = 0; i < 4; i++)
    mask |= static_cast<uint32_t>(static_cast<uint8_t>(key >> i) ^ 0xCC) << (8 * i);
  uint32_t stored = static_cast<uint32_t>(size) ^ mask;
  uint32_t front_word = 0;
  memcpy(&front_word, start, sizeof(front_word));
  EXPECT_EQ(front_word, stored);
  uint64_t key2 = key ^ static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(stored)));
  for (int i = 0; i < 16; i++) {
    uint8_t expected = static_cast<uint8_t>(key2 >> i) ^ 0xCC;
    if (i >= 4) {
      EXPECT_EQ(start[i], expected) << "front byte " << i;
    }
    EXPECT_EQ(data[size + i], expected) << "rear byte " << i;
  }
}

// Whether the runtime can tell if it still holds a block that another thread
// made: the sanitizer's allocator can; mimalloc is asked about the calling
// thread's heap only.
#if defined(KVT_TEST_ASAN)
constexpr bool kProbesEveryThread = true;
#else
constexpr bool kProbesEveryThread = false;
#endif

// How many of the guarded blocks (the caller's bytes) the runtime still holds
// as allocated: a block the layer keeps for reuse is, one given back is not.
// Blocks of another thread's making are seen only where kProbesEveryThread.
int RuntimeHeldCount(const std::vector<uint8_t *> &blocks) {
  std::set<const void *> starts;
  for (uint8_t *data : blocks) starts.insert(data - 16);
#if defined(KVT_TEST_ASAN)
  int held = 0;
  for (const void *start : starts) held += __sanitizer_get_ownership(start) != 0 ? 1 : 0;
  return held;
#elif !defined(KVT_MEMORY_PLAIN)
  struct Search {
    const std::set<const void *> *starts;
    int held;
  } search{&starts, 0};
  mi_collect(false); // blocks freed by other threads reach their pages
  mi_heap_visit_blocks(
      mi_heap_get_default(), true,
      [](const mi_heap_t *, const mi_heap_area_t *, void *block, size_t, void *arg) {
        Search *found = static_cast<Search *>(arg);
        if (block != nullptr && found->starts->count(block) != 0) found->held++;
        return true;
      },
      &search);
  return search.held;
#else
  ADD_FAILURE() << "no way to ask this build's allocator";
  return -1;
#endif
}

// Runs body on a thread of its own, then while_alive on this one once body is
// done and before that thread ends; returns once it has ended.
void RunOnThread(const std::function<void()> &body, const std::function<void()> &while_alive) {
  std::promise<void> done;
  std::promise<void> end;
  std::future<void> body_done = done.get_future();
  std::future<void> may_end = end.get_future();
  std::thread thread([&] {
    body();
    done.set_value();
    may_end.wait();
  });
  bool ran = body_done.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
  if (ran) while_alive();
  end.set_value();
  thread.join();
  EXPECT_TRUE(ran) << "the thread's body did not finish";
}

} // namespace

// Zeroed and plain blocks take different ways through the layer, and so do
// sizes on either side of the runtime's small-block limit, of its size classes
// that freed blocks are kept for, and of the usable-size table's end: each is
// checked, counted and given back (the plain ones of kept sizes are the
// zeroed ones handed out again).
TEST_F(GuardedMemory, SoundBlocksRoundTripAndAreCounted) {
  Use(MEMORY_MODE_GUARDED);
  const int64_t sizes[] = {1,    7,    16,   33,   991,  992,  993,  1024, 1248,
                           1249, 2016, 2017, 4063, 4064, 4065, 4096, 100000};
  for (uint32_t flags : {uint32_t{MEMORY_ZERO}, uint32_t{0}}) {
    for (int64_t size : sizes) {
      SCOPED_TRACE(testing::Message() << "size " << size << " flags " << flags);
      uint8_t *block = static_cast<uint8_t *>(KVT_ALLOC(size, flags));
      if (flags == MEMORY_ZERO) {
        for (int64_t i = 0; i < size; i++) ASSERT_EQ(block[i], 0);
      }
      memset(block, 0x5A, static_cast<size_t>(size)); // the whole block is the caller's
      EXPECT_EQ(Memory_GetBlockCount(), 1);
      EXPECT_GE(Memory_GetByteCount(), size + 32);
      KVT_FREE(block);
      EXPECT_EQ(Memory_GetBlockCount(), 0);
      EXPECT_EQ(Memory_GetByteCount(), 0);
    }
  }
}

// The bytes around a guarded block follow from its address and size alone
// (ExpectGuardBytes works them out).
TEST_F(GuardedMemory, GuardBytesFollowTheBlockAddress) {
  Use(MEMORY_MODE_GUARDED);
  const int64_t sizes[] = {1, 10, 32, 255, 1000, 70000};
  for (int64_t size : sizes) {
    SCOPED_TRACE(size);
    uint8_t *data = static_cast<uint8_t *>(KVT_ALLOC(size, 0));
    ExpectGuardBytes(data, size);
    KVT_FREE(data);
  }
}

// A damaged guard or size ends the process when the block is freed; each case
// flips bits of one byte around the caller's bytes. A block of 10 bytes is
// checked by the free that knows its size class from the first allocation of
// that size; one of 5000 bytes asks the runtime for its block's size first.
TEST_F(GuardedMemory, DamageAroundABlockIsFoundWhenFreed) {
  Use(MEMORY_MODE_GUARDED);
  struct Case {
    const char *name;
    int64_t size;
    int64_t offset; // from the caller's first byte
    uint8_t flip;
    const char *death;
  } cases[] = {
      {"one byte overrun", 10, 10, 0xFF,
       "ABORT - Memory corrupt \\(10\\) <Addr:0x[0-9A-F]{16} Before:0 After:1 Max:16>"},
      {"overrun of a large block", 5000, 5015, 0x80,
       "Memory corrupt \\(5000\\) <Addr:0x[0-9A-F]{16} Before:0 After:1 Max:16>"},
      {"underrun", 10, -1, 0x01, "Memory corrupt \\(10\\) <Addr:0x[0-9A-F]{16} Before:1 After:0"},
      {"underrun of a large block", 5000, -12, 0x01,
       "Memory corrupt \\(5000\\) <Addr:0x[0-9A-F]{16} Before:1 After:0"},
      // The scrambled size's top byte: the block no longer names its start.
      {"damaged size", 10, -13, 0x40, "Invalid memory address \\(-?[0-9]+\\) <From:0x"},
      {"damaged size of a large block", 5000, -13, 0x40,
       "Invalid memory address \\(-?[0-9]+\\) <From:0x"},
      // The size's low bits, which the front check bytes do not cover: the
      // rear bytes are looked for in the wrong place and differ.
      {"low bits of the size", 10, -16, 0x08, "Memory corrupt \\(2\\) <Addr:0x[0-9A-F]{16} Before:0"},
      {"low bits of a large block's size", 5000, -16, 0x08,
       "Memory corrupt \\(4992\\) <Addr:0x[0-9A-F]{16} Before:0"},
      // Bits the front check bytes cover, making a size beyond the block.
      {"middle bits of the size", 10, -15, 0x01, "Invalid memory address \\(266\\) <From:0x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t *block = static_cast<uint8_t *>(KVT_ALLOC(c.size, 0));
    uint8_t saved = block[c.offset];
    block[c.offset] ^= c.flip;
    EXPECT_DEATH(KVT_FREE(block), c.death);
    block[c.offset] = saved;
    KVT_FREE(block);
  }
}

// One byte written past either end is caught at every size where the guards
// could be misplaced: around the 8- and 16-byte words they are written in, at
// the runtime's small-block limit (992 + 32 = 1024) and at the end of the
// usable-size table (4064 + 32 = 4096), past which the free asks the runtime.
// A block of the same size made and freed first lets the free take the path
// that knows the size class.
TEST_F(GuardedMemory, OneByteOverEitherEndIsFoundAtEverySize) {
  Use(MEMORY_MODE_GUARDED);
  const int64_t sizes[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 992, 993, 1023, 1024, 4064, 4065};
  for (int64_t size : sizes) {
    KVT_FREE(KVT_ALLOC(size, 0));
    const std::string block_re = "Memory corrupt \\(" + std::to_string(size) +
                                 "\\) <Addr:0x[0-9A-F]{16} ";
    struct End {
      const char *name;
      int64_t offset; // from the caller's first byte
      const char *counts;
    } ends[] = {{"before", -1, "Before:1 After:0"}, {"after", size, "Before:0 After:1"}};
    for (const End &end : ends) {
      SCOPED_TRACE(testing::Message() << "size " << size << ", one byte " << end.name);
      uint8_t *block = static_cast<uint8_t *>(KVT_ALLOC(size, 0));
      memset(block, 0xA5, static_cast<size_t>(size));
      block[end.offset] ^= 0x01;
      EXPECT_DEATH(KVT_FREE(block), block_re + end.counts);
      block[end.offset] ^= 0x01;
      KVT_FREE(block);
    }
  }
  EXPECT_EQ(Memory_GetBlockCount(), 0);
}

// A pointer the layer did not hand out, or a block freed a second time, ends
// the process instead of reaching the runtime. (The sanitizer build reports the
// read of the freed or foreign bytes itself.)
TEST_F(GuardedMemory, ForeignPointersAndSecondFreesAbort) {
  Use(MEMORY_MODE_GUARDED);
  const char *death = "Memory corrupt|Invalid memory address|use-after-free|not owned";
  for (int64_t size : {24, 5000}) {
    SCOPED_TRACE(size);
    uint8_t *inner = static_cast<uint8_t *>(KVT_ALLOC(size, MEMORY_ZERO));
    EXPECT_DEATH(KVT_FREE(inner + 16), death);
    KVT_FREE(inner);
    void *keep = KVT_ALLOC(size, 0); // the runtime keeps the freed block's page
    uint8_t *twice = static_cast<uint8_t *>(KVT_ALLOC(size, 0));
    KVT_FREE(twice);
    EXPECT_DEATH(KVT_FREE(twice), death);
    KVT_FREE(keep);
  }
}

// ---- Blocks kept for reuse ----------------------------------------------------
//
// Blocks whose runtime request (size + 32) lies past the runtime's
// small-object limit, up to twice it, are kept by the thread that frees them
// and handed out again first. They must behave as blocks the runtime took back.

// Every block handed out again is a block of its own, with the guards of its
// new size and the whole of its bytes the caller's; it is counted as a new
// one. Requests of one size class share blocks; the last request past the
// kept sizes is here for comparison.
TEST_F(GuardedMemory, BlocksHandedOutAgainAreDistinctAndFreshlyGuarded) {
  Use(MEMORY_MODE_GUARDED);
  struct Case {
    const char *name;
    int64_t first; // size of the blocks made and freed
    int64_t again; // size asked for afterwards
  } cases[] = {
      {"the first size past the runtime's small blocks", 993, 993},
      {"a kibibyte", 1024, 1024},
      {"a smaller request of the same class", 1248, 993},
      {"a larger request of the same class", 993, 1248},
      {"the next class", 1249, 1249},
      {"the largest size kept", 2016, 2016},
      {"the first size past those kept", 2017, 2017},
  };
  constexpr int kBlocks = 40; // more than a thread keeps
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t *> blocks(kBlocks);
    for (uint8_t *&block : blocks) block = static_cast<uint8_t *>(KVT_ALLOC(c.first, 0));
    int64_t bytes = Memory_GetByteCount();
    for (uint8_t *block : blocks) KVT_FREE(block);
    EXPECT_EQ(Memory_GetBlockCount(), 0);
    EXPECT_EQ(Memory_GetByteCount(), 0);

    for (int i = 0; i < kBlocks; i++) {
      blocks[i] = static_cast<uint8_t *>(KVT_ALLOC(c.again, 0));
      ExpectGuardBytes(blocks[i], c.again);
      memset(blocks[i], i, static_cast<size_t>(c.again));
    }
    EXPECT_EQ(std::set<uint8_t *>(blocks.begin(), blocks.end()).size(), size_t{kBlocks});
    EXPECT_EQ(Memory_GetBlockCount(), kBlocks);
    if (c.first == c.again) {
      EXPECT_EQ(Memory_GetByteCount(), bytes);
    }
    for (int i = 0; i < kBlocks; i++) {
      for (int64_t b = 0; b < c.again; b++)
        ASSERT_EQ(blocks[i][b], i) << "block " << i << " byte " << b << " written by another";
      ExpectGuardBytes(blocks[i], c.again);
      KVT_FREE(blocks[i]);
    }
    EXPECT_EQ(Memory_GetBlockCount(), 0);
    EXPECT_EQ(Memory_GetByteCount(), 0);
  }
}

// A kept block freed again is refused by the layer's own check, in every
// build: it reads as a block of size 0, wherever it lies among those kept.
TEST_F(GuardedMemory, SecondFreeOfAKeptBlockAborts) {
  struct Case {
    const char *name;
    int64_t size;
    int freed_after; // blocks of the same size freed after it
  } cases[] = {
      {"freed twice in a row", 1024, 0},
      {"the smallest size kept", 993, 0},
      {"the largest size kept", 2016, 0},
      {"under blocks freed after it", 1024, 3},
  };
  const char *death = "Invalid memory address \\(0\\) <From:0x";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh start gives back the blocks the case before kept, which may be
    // of another size in the same class.
    Memory_Uninit();
    Use(MEMORY_MODE_GUARDED);
    KVT_FREE(KVT_ALLOC(c.size, 0)); // the free of a known size keeps the block
    uint8_t *twice = static_cast<uint8_t *>(KVT_ALLOC(c.size, 0));
    std::vector<void *> later;
    for (int i = 0; i < c.freed_after; i++) later.push_back(KVT_ALLOC(c.size, 0));
    KVT_FREE(twice);
    for (void *block : later) KVT_FREE(block);
    ASSERT_EQ(RuntimeHeldCount({twice}), 1) << "the block was not kept: the case tests nothing";
    EXPECT_DEATH(KVT_FREE(twice), death);
  }
  EXPECT_EQ(Memory_GetBlockCount(), 0);
}

#if defined(KVT_TEST_ASAN)
// The sanitizer sees a kept block's bytes as freed until it is handed out
// again, and then as the new caller's.
TEST_F(GuardedMemory, KeptBlocksArePoisonedUntilHandedOutAgain) {
  Use(MEMORY_MODE_GUARDED);
  for (int64_t size : {993, 1024, 2016}) {
    SCOPED_TRACE(size);
    uint8_t *block = static_cast<uint8_t *>(KVT_ALLOC(size, 0));
    KVT_FREE(block);
    volatile uint8_t *stale = block;
    EXPECT_DEATH(stale[0] = 1, "use-after-poison|use-after-free");
    EXPECT_DEATH(stale[size - 1] = 1, "use-after-poison|use-after-free");
    uint8_t *again = static_cast<uint8_t *>(KVT_ALLOC(size, 0));
    memset(again, 0x3C, static_cast<size_t>(size));
    KVT_FREE(again);
  }
}
#endif

// Kept blocks go back to the runtime when the thread that keeps them ends,
// and the caller's when the layer is shut down; a free after the thread's
// own were given back (a later thread-local destructor's) goes to the
// runtime at once. Each case frees the blocks made here its own way.
TEST_F(GuardedMemory, KeptBlocksGoBackToTheRuntime) {
  Use(MEMORY_MODE_GUARDED);
  // One class after another, several of each (more than a thread keeps of some).
  const int64_t sizes[] = {993, 1024, 1100, 1300, 1600, 2016};
  auto make_blocks = [&sizes] {
    std::vector<uint8_t *> blocks;
    for (int64_t size : sizes)
      for (int i = 0; i < 10; i++) blocks.push_back(static_cast<uint8_t *>(KVT_ALLOC(size, 0)));
    return blocks;
  };
  auto free_blocks = [](const std::vector<uint8_t *> &blocks) {
    for (uint8_t *block : blocks) KVT_FREE(block);
  };
  auto expect_some_kept = [](const std::vector<uint8_t *> &blocks) {
    EXPECT_GT(RuntimeHeldCount(blocks), 0) << "no block was kept: the case tests nothing";
  };
  // Frees its blocks when its thread ends, after the thread's kept blocks were
  // given back if it was made before any was kept.
  struct LateFreer {
    std::vector<uint8_t *> blocks;
    ~LateFreer() {
      for (uint8_t *block : blocks) KVT_FREE(block);
    }
  };
  struct Case {
    const char *name;
    bool made_by_other_thread; // else here
    std::function<void(std::vector<uint8_t *> &blocks)> let_go;
  } cases[] = {
      {"another thread frees them and ends", false,
       [&](std::vector<uint8_t *> &blocks) {
         RunOnThread([&] { free_blocks(blocks); }, [&] { expect_some_kept(blocks); });
       }},
      {"a thread makes, frees and ends", true,
       [&](std::vector<uint8_t *> &blocks) {
         RunOnThread(
             [&] {
               blocks = make_blocks();
               free_blocks(blocks);
             },
             [&] { expect_some_kept(blocks); });
       }},
      {"a thread-local destructor frees them after the thread's were given back", false,
       [&](std::vector<uint8_t *> &blocks) {
         RunOnThread(
             [&] {
               // The counter's slot is claimed first and given back last, so
               // the destructor's frees are counted as any other; the first
               // kept block comes last, so its owner ends before LateFreer.
               KVT_FREE(KVT_ALLOC(8, 0));
               thread_local LateFreer late;
               late.blocks = blocks;
               KVT_FREE(KVT_ALLOC(1024, 0));
             },
             [] {});
       }},
      {"the layer is shut down", false,
       [&](std::vector<uint8_t *> &blocks) {
         free_blocks(blocks);
         expect_some_kept(blocks);
         EXPECT_TRUE(Memory_Uninit());
         EXPECT_TRUE(Memory_InitMode(MEMORY_MODE_GUARDED));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.made_by_other_thread && !kProbesEveryThread) continue; // its blocks cannot be asked about
    std::vector<uint8_t *> blocks;
    if (!c.made_by_other_thread) blocks = make_blocks();
    c.let_go(blocks);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(RuntimeHeldCount(blocks), 0);
    EXPECT_EQ(Memory_GetBlockCount(), 0);
    EXPECT_EQ(Memory_GetByteCount(), 0);
  }
}

// Threads that make kept sizes and free one another's blocks: each block is
// only ever one caller's (the bytes written by its holder stay until it frees
// it), and the counts add up to nothing at the end.
TEST_F(GuardedMemory, KeptBlocksAreOneCallersAtATimeAcrossThreads) {
  Use(MEMORY_MODE_GUARDED);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  struct Handed {
    uint8_t *block;
    int64_t size;
    uint8_t tag;
  };
  std::mutex lock;
  std::vector<Handed> exchange; // blocks passed on to be checked and freed by any thread
  std::vector<std::string> faults;
  auto check = [&](const Handed &h) {
    for (int64_t b = 0; b < h.size; b++)
      if (h.block[b] != h.tag) {
        std::lock_guard guard(lock);
        faults.push_back("a block of " + std::to_string(h.size) + " bytes was written by another");
        return;
      }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      const int64_t sizes[] = {993, 1024, 1300, 1800, 2016, 100};
      std::vector<Handed> mine;
      for (int round = 0; round < kRounds; round++) {
        int64_t size = sizes[(round + t) % 6];
        Handed h{static_cast<uint8_t *>(KVT_ALLOC(size, 0)), size,
                 static_cast<uint8_t>(t * 31 + round)};
        memset(h.block, h.tag, static_cast<size_t>(size));
        mine.push_back(h);
        if (mine.size() < 4) continue;
        Handed passed = mine.front();
        mine.erase(mine.begin());
        Handed taken{};
        {
          std::lock_guard guard(lock);
          exchange.push_back(passed);
          if (exchange.size() > 16) {
            taken = exchange.front();
            exchange.erase(exchange.begin());
          }
        }
        if (taken.block != nullptr) {
          check(taken);
          KVT_FREE(taken.block);
        }
      }
      for (const Handed &h : mine) {
        check(h);
        KVT_FREE(h.block);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  for (const Handed &h : exchange) {
    check(h);
    KVT_FREE(h.block);
  }
  EXPECT_TRUE(faults.empty()) << (faults.empty() ? "" : faults.front());
  EXPECT_EQ(Memory_GetBlockCount(), 0);
  EXPECT_EQ(Memory_GetByteCount(), 0);
}

TEST_F(GuardedMemory, CheckAllNeedsTracking) {
  Use(MEMORY_MODE_GUARDED);
  EXPECT_FALSE(Memory_CheckAll("here"));
  EXPECT_FALSE(Memory_DumpTracking());
}

// Requests that cannot be represented end the process instead of wrapping to
// a small block that the caller would then overrun.
TEST_F(GuardedMemory, UnrepresentableRequestsAbort) {
  Use(MEMORY_MODE_GUARDED);
  EXPECT_DEATH(KVT_ALLOC(0, 0), "Invalid memory size \\(0\\)");
  EXPECT_DEATH(KVT_ALLOC(-5, 0), "Invalid memory size \\(-5\\)");
  EXPECT_DEATH(KVT_ALLOC((int64_t{1} << 32) + 16, 0), "Memory request too large \\(4294967312");
  EXPECT_DEATH(KVT_ALLOC(INT64_MAX, 0), "Memory request too large");
  EXPECT_DEATH(KVT_ALLOC(INT32_MAX, 0), "Memory request too large");
}

TEST_F(TrackedMemory, UnrepresentableRequestsAbort) {
  Use(MEMORY_MODE_TRACKED);
  EXPECT_DEATH(KVT_ALLOC(0, 0), "Invalid memory size \\(0\\)");
  EXPECT_DEATH(KVT_ALLOC(INT64_MAX - 8, 0), "Memory request too large");
}

TEST_F(CrtMemory, OverflowingExtraAborts) {
  Use(MEMORY_MODE_CRT);
  EXPECT_DEATH(Memory_AllocCrt(INT64_MAX, 64, 0, kModule, __LINE__, nullptr),
               "Memory request too large");
  EXPECT_DEATH(Memory_AllocCrt(-1, 0, 0, kModule, __LINE__, nullptr), "Memory request too large");
}

TEST_F(CrtMemory, BlocksAreCountedWhileInitialised) {
  Use(MEMORY_MODE_CRT);
  void *a = KVT_ALLOC(100, 0);
  void *b = KVT_ALLOC(1, MEMORY_ZERO);
  EXPECT_EQ(Memory_GetBlockCount(), 2);
  EXPECT_GE(Memory_GetByteCount(), 101);
  KVT_FREE(a);
  KVT_FREE(b);
  KVT_FREE(nullptr);
  EXPECT_EQ(Memory_GetBlockCount(), 0);
  EXPECT_EQ(Memory_GetByteCount(), 0);
}

// Each thread counts on its own: blocks made on one thread and freed on
// another, by threads that have ended, still add up to nothing; more threads
// than the counter has slots share one.
TEST_F(GuardedMemory, CountsAddUpAcrossThreadsThatEnd) {
  Use(MEMORY_MODE_GUARDED);
  constexpr int kThreads = 300;
  std::vector<void *> blocks(kThreads, nullptr);
  std::vector<std::thread> makers;
  for (int i = 0; i < kThreads; i++)
    makers.emplace_back([&blocks, i] { blocks[i] = KVT_ALLOC(24 + i, 0); });
  for (std::thread &t : makers) t.join();
  EXPECT_EQ(Memory_GetBlockCount(), kThreads);
  EXPECT_GE(Memory_GetByteCount(), kThreads * (24 + 32));
  void *mine = KVT_ALLOC(100, 0);
  std::thread freer([&blocks, mine] {
    for (void *block : blocks) KVT_FREE(block);
    KVT_FREE(mine);
  });
  freer.join();
  EXPECT_EQ(Memory_GetBlockCount(), 0);
  EXPECT_EQ(Memory_GetByteCount(), 0);
}

TEST_F(TrackedMemory, CheckAllVerifiesEveryLiveBlock) {
  Use(MEMORY_MODE_TRACKED);
  void *blocks[20];
  for (int i = 0; i < 20; i++) blocks[i] = KVT_ALLOC(i * 3 + 1, 0);
  // Free from the middle, the newest and the oldest so every unlink path runs.
  KVT_FREE(blocks[10]);
  KVT_FREE(blocks[19]);
  KVT_FREE(blocks[0]);
  EXPECT_TRUE(Memory_CheckAll("the middle"));
  EXPECT_EQ(Memory_GetBlockCount(), 17);
  for (int i = 1; i < 19; i++)
    if (i != 10) KVT_FREE(blocks[i]);
  EXPECT_TRUE(Memory_CheckAll(""));
  EXPECT_EQ(Memory_GetBlockCount(), 0);
}

TEST_F(TrackedMemory, CheckAllAbortsOnADamagedBlock) {
  Use(MEMORY_MODE_TRACKED);
  uint8_t *sound = static_cast<uint8_t *>(KVT_ALLOC(8, 0));
  uint8_t *damaged = static_cast<uint8_t *>(KVT_ALLOC(8, 0));
  damaged[8] ^= 0xFF;
  EXPECT_DEATH(Memory_CheckAll("test"), "Failure in internal memory check \\(1 blocks failed\\)");
  damaged[8] ^= 0xFF;
  KVT_FREE(damaged);
  KVT_FREE(sound);
}

TEST_F(TrackedMemory, DoubleFreeAborts) {
  Use(MEMORY_MODE_TRACKED);
  void *keep = KVT_ALLOC(16, 0);
  void *block = KVT_ALLOC(16, 0);
  KVT_FREE(block);
  // In the sanitizer build the second free is caught as a use after free; in
  // the normal build by the tracking record that no longer matches.
  EXPECT_DEATH(KVT_FREE(block), "");
  KVT_FREE(keep);
}

TEST_F(TrackedMemory, EveryCallChecksTheHeapWithMemoryTest) {
  Use(MEMORY_MODE_TRACKED);
  Debug_SetFlags(DEBUG_FLAG_MEMORYTEST);
  uint8_t *damaged = static_cast<uint8_t *>(KVT_ALLOC(4, 0));
  damaged[4] ^= 0x10;
  EXPECT_DEATH(KVT_ALLOC(4, 0), "Failure in internal memory check \\(1 blocks failed\\)");
  damaged[4] ^= 0x10;
  KVT_FREE(damaged);
  Debug_SetFlags(0);
}

TEST(MemoryInit, SecondInitAborts) {
  Memory_InitMode(MEMORY_MODE_CRT);
  EXPECT_DEATH(Memory_InitMode(MEMORY_MODE_GUARDED),
               "Assertion failed \\(!g_memory.initialized\\) Memory already initialized");
  Memory_Uninit();
  EXPECT_FALSE(Memory_Uninit()); // nothing to do once down
}

TEST(MemoryInit, FlagsChooseTheMode) {
  EXPECT_EQ(Memory_ModeFromFlags(DEBUG_FLAG_MEMORYCRT), MEMORY_MODE_CRT);
  EXPECT_EQ(Memory_ModeFromFlags(DEBUG_FLAG_MEMORYTRACKING), MEMORY_MODE_TRACKED);
  EXPECT_EQ(Memory_ModeFromFlags(DEBUG_FLAG_MEMORYTRACKING | DEBUG_FLAG_MEMORYCRT),
            MEMORY_MODE_CRT);
#if defined(KVT_MEMORY_PLAIN)
  EXPECT_EQ(Memory_ModeFromFlags(0), MEMORY_MODE_CRT);
#else
  EXPECT_EQ(Memory_ModeFromFlags(0), MEMORY_MODE_GUARDED);
#endif
}

// ---- Shut-down report, in real child processes ---------------------------------

namespace {

// Brings the core up with a log file in the temporary home, runs body, and
// returns the core's exit code as the child's.
int RunCore(const std::string &log_path, uint32_t flags, const std::function<void()> &body) {
  Core_Init(log_path.c_str(), "1.0", flags);
  body();
  return Core_Uninit();
}

} // namespace

namespace {

const int kLeakLine = __LINE__ + 1;
void LeakOneBlock() { void *leaked = KVT_ALLOC(100, 0); (void)leaked; }

} // namespace

TEST(MemoryReport, LeakWithoutExitCodeEndsWith137AndListsTheBlock) {
  TempHome home;
  std::string log = home.Join("leak.log");
  ChildResult result = RunInChild(
      [&] { return RunCore(log, DEBUG_FLAG_FILE | DEBUG_FLAG_MEMORYTRACKING, LeakOneBlock); });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 137);
  std::string text = ReadTextFile(log);
  EXPECT_NE(text.find("WARNING - Not all memory was free'd (1 / "), std::string::npos) << text;
  EXPECT_NE(text.find("Maximum memory in use (1 / 0k)"), std::string::npos) << text;
  std::string listed = "alloc'd from [Line " + std::to_string(kLeakLine) +
                       "/tests/core/memory] [100/";
  EXPECT_NE(text.find("Memory Tracking: 0x"), std::string::npos) << text;
  EXPECT_NE(text.find(listed), std::string::npos) << text;
}

TEST(MemoryReport, LeakKeepsAnExitCodeSetBefore) {
  TempHome home;
  ChildResult result = RunInChild([&] {
    return RunCore(home.Join("leak.log"), DEBUG_FLAG_FILE, [] {
      Core_SetExitCode(3);
      void *leaked = KVT_ALLOC(10, 0);
      (void)leaked;
    });
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 3);
}

TEST(MemoryReport, CleanShutDownEndsWithZero) {
  TempHome home;
  std::string log = home.Join("clean.log");
  ChildResult result = RunInChild([&] {
    return RunCore(log, DEBUG_FLAG_FILE | DEBUG_FLAG_MEMORYTRACKING, [] {
      void *block = KVT_ALLOC(10, 0);
      KVT_FREE(block);
    });
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(ReadTextFile(log).find("Not all memory"), std::string::npos);
}

TEST(MemoryReport, MemoryReportLogsEveryAllocAndFree) {
  TempHome home;
  std::string log = home.Join("report.log");
  ChildResult result = RunInChild([&] {
    return RunCore(log, DEBUG_FLAG_FILE | DEBUG_FLAG_MEMORYREPORT, [] {
      void *block = KVT_ALLOC(10, 0);
      KVT_FREE(block);
    });
  });
  ASSERT_TRUE(result.exited);
  EXPECT_EQ(result.code, 0);
  std::string text = ReadTextFile(log);
  EXPECT_NE(text.find("-- Alloc 0x"), std::string::npos) << text;
  EXPECT_NE(text.find("-- Free  0x"), std::string::npos) << text; // two blanks after Free
  EXPECT_NE(text.find("[tests/core/memory / "), std::string::npos) << text;
}

// Report lines are skipped while the logger writes a line on this thread: the
// formatter allocates for escaped text, and its report cannot nest in the line.
TEST(MemoryReport, ReportWhileALineIsBeingWrittenDoesNotDeadlock) {
  TempHome home;
  std::string log = home.Join("nested.log");
  ChildResult result = RunInChild([&] {
    alarm(20); // a deadlock ends the child instead of the suite
    return RunCore(log, DEBUG_FLAG_FILE | DEBUG_FLAG_MEMORYREPORT,
                   [] { KVT_LOG(LOG_DEBUG, 0, "escaped %js", "a\"b"); });
  });
  ASSERT_TRUE(result.exited) << "signal " << result.signal;
  EXPECT_EQ(result.code, 0);
  EXPECT_NE(ReadTextFile(log).find("escaped a\\\"b"), std::string::npos);
}
