#include "core/callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/core-class.h"
#include "core/core.h"
#include "core/linux/callback.h"
#include "core/linux/critsection.h"

namespace {

// A counted object with a header, for the reference-taking slots.
struct Counted {
  ClassObject header;
};

void Counted_Delete(void *object_address) {
  *static_cast<Counted **>(object_address) = nullptr;
}

void InitCounted(Counted *object) {
  memset(object, 0, sizeof(*object));
  object->header.ClassId = 0x5107c0de;
  object->header.RefCount = 1;
  object->header.Delete = Counted_Delete;
}

void FunctionA() {}
void FunctionB() {}
void *AsWord(void (*function)()) { return reinterpret_cast<void *>(function); }

// Every test runs with the 16-byte compare-exchange and with the
// word-by-word algorithm.
class CallbackTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override { previous_ = Callback_SetPairExchange(GetParam()); }
  void TearDown() override { Callback_SetPairExchange(previous_); }
  bool previous_ = false;
};

TEST_P(CallbackTest, SetGetClear) {
  CallbackSlot slot = {};
  void *user = reinterpret_cast<void *>(1);
  void *function = reinterpret_cast<void *>(1);
  // A cleared slot: false with both out values NULL.
  EXPECT_FALSE(Callback_Get(&slot, &user, &function));
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(function, nullptr);

  int target = 0;
  EXPECT_TRUE(Callback_Set(&slot, false, &target, AsWord(FunctionA)));
  EXPECT_TRUE(Callback_Get(&slot, &user, &function));
  EXPECT_EQ(user, &target);
  EXPECT_EQ(function, AsWord(FunctionA));
  // Either out pointer may be NULL.
  EXPECT_TRUE(Callback_Get(&slot, nullptr, &function));
  EXPECT_TRUE(Callback_Get(&slot, &user, nullptr));

  EXPECT_TRUE(Callback_Set(&slot, false, nullptr, AsWord(FunctionB)));
  EXPECT_TRUE(Callback_Get(&slot, &user, &function));
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(function, AsWord(FunctionB));

  EXPECT_TRUE(Callback_Clear(&slot));
  EXPECT_FALSE(Callback_Get(&slot, &user, &function));
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(slot.User, 0u);
}

TEST_P(CallbackTest, ReferenceIsTakenAndGivenBack) {
  Counted object;
  InitCounted(&object);
  CallbackSlot slot = {};
  EXPECT_TRUE(Callback_Set(&slot, true, &object, AsWord(FunctionA)));
  EXPECT_EQ(object.header.RefCount, 2);
  void *user = nullptr;
  EXPECT_TRUE(Callback_Get(&slot, &user, nullptr));
  EXPECT_EQ(user, &object);
  EXPECT_TRUE(Callback_Clear(&slot));
  EXPECT_EQ(object.header.RefCount, 1);
  EXPECT_EQ(slot.User, 0u);
}

TEST_P(CallbackTest, ReplacingDoesNotReleaseThePreviousReference) {
  Counted first, second;
  InitCounted(&first);
  InitCounted(&second);
  CallbackSlot slot = {};
  Callback_Set(&slot, true, &first, AsWord(FunctionA));
  Callback_Set(&slot, true, &second, AsWord(FunctionB));
  EXPECT_EQ(first.header.RefCount, 2);
  EXPECT_EQ(second.header.RefCount, 2);
  Callback_Clear(&slot);
  EXPECT_EQ(second.header.RefCount, 1);
  EXPECT_EQ(first.header.RefCount, 2);
}

TEST_P(CallbackTest, AnyUserPointerComesBackAsGiven) {
  // A user pointer may be odd (a byte inside a buffer, a bool on the stack);
  // it must neither abort nor lose its low bit nor be taken for a reference.
  alignas(16) char buffer[16] = {};
  Counted object;
  InitCounted(&object);
  CallbackSlot slot = {};
  Callback_Set(&slot, true, &object, AsWord(FunctionA));
  for (char *odd : {buffer + 1, buffer + 3, buffer + 15}) {
    EXPECT_TRUE(Callback_Set(&slot, false, odd, AsWord(FunctionB)));
    void *user = nullptr, *function = nullptr;
    EXPECT_TRUE(Callback_Get(&slot, &user, &function));
    EXPECT_EQ(user, odd);
    EXPECT_EQ(function, AsWord(FunctionB));
  }
  // The reference belonged to the replaced user: clearing the odd one
  // releases nothing.
  EXPECT_TRUE(Callback_Clear(&slot));
  EXPECT_EQ(object.header.RefCount, 2);
  EXPECT_FALSE(Callback_Get(&slot, nullptr, nullptr));
  // The same slot then holds a reference again and gives it back once.
  Callback_Set(&slot, true, &object, AsWord(FunctionA));
  EXPECT_EQ(object.header.RefCount, 3);
  Callback_Clear(&slot);
  Callback_Clear(&slot);
  EXPECT_EQ(object.header.RefCount, 2);
}

TEST_P(CallbackTest, ReferencesOfManySlotsAreKeptApart) {
  // Neighbouring slots share their bookkeeping lock; each keeps its own
  // reference state.
  Counted object;
  InitCounted(&object);
  char odd_target[2] = {};
  CallbackSlot slots[130] = {};
  for (size_t i = 0; i < 130; i++) {
    if (i % 2 == 0)
      Callback_Set(&slots[i], true, &object, AsWord(FunctionA));
    else
      Callback_Set(&slots[i], false, odd_target + 1, AsWord(FunctionB));
  }
  EXPECT_EQ(object.header.RefCount, 66);
  for (CallbackSlot &slot : slots) Callback_Clear(&slot);
  EXPECT_EQ(object.header.RefCount, 1);
}

TEST_P(CallbackTest, SlotOnlyEightByteAligned) {
  // A slot placed at an 8-byte but not 16-byte boundary still works: the
  // 16-byte instruction would fault there.
  alignas(16) uint64_t storage[6] = {};
  auto *slot = reinterpret_cast<CallbackSlot *>(&storage[1]);
  int target = 0;
  EXPECT_TRUE(Callback_Set(slot, false, &target, AsWord(FunctionA)));
  void *user = nullptr, *function = nullptr;
  EXPECT_TRUE(Callback_Get(slot, &user, &function));
  EXPECT_EQ(user, &target);
  EXPECT_EQ(function, AsWord(FunctionA));
  EXPECT_TRUE(Callback_Clear(slot));
  EXPECT_FALSE(Callback_Get(slot, &user, &function));
}

TEST_P(CallbackTest, ReadersNeverSeeAMixedPair) {
  // Two pairs swap endlessly; every pair read must be one of them (or empty).
  CallbackSlot slot = {};
  int user_a = 0, user_b = 0;
  Callback_Set(&slot, false, &user_a, AsWord(FunctionA));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> mixed{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; i++) {
    readers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        void *user = nullptr, *function = nullptr;
        if (!Callback_Get(&slot, &user, &function)) continue;
        reads++;
        bool pair_a = user == &user_a && function == AsWord(FunctionA);
        bool pair_b = user == &user_b && function == AsWord(FunctionB);
        if (!pair_a && !pair_b) mixed++;
      }
    });
  }
  // Keep swapping until the readers have really raced the writer: on a loaded
  // machine they may not be scheduled before a fixed number of swaps ends.
  for (int64_t i = 0; i < 200000 || reads.load() < 1000; i++) {
    if (i % 2 == 0)
      Callback_Set(&slot, false, &user_b, AsWord(FunctionB));
    else
      Callback_Set(&slot, false, &user_a, AsWord(FunctionA));
  }
  stop = true;
  for (auto &reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST_P(CallbackTest, LockedSlot) {
  CallbackSlotLocked slot = {};
  // Clearing a slot that never had a lock does nothing.
  EXPECT_TRUE(Callback_ClearLocked(&slot, false));
  EXPECT_EQ(slot.Lock, nullptr);

  int target = 0;
  EXPECT_TRUE(Callback_SetLocked(&slot, &target, AsWord(FunctionA)));
  ASSERT_NE(slot.Lock, nullptr);
  EXPECT_TRUE(CriticalSection_IsValid(slot.Lock));
  void *user = nullptr, *function = nullptr;
  EXPECT_TRUE(Callback_Get(&slot.Slot, &user, &function));
  EXPECT_EQ(user, &target);

  // A NULL function clears and keeps the lock.
  CriticalSection *lock = slot.Lock;
  EXPECT_TRUE(Callback_SetLocked(&slot, &target, nullptr));
  EXPECT_FALSE(Callback_Get(&slot.Slot, &user, &function));
  EXPECT_EQ(slot.Lock, lock);

  EXPECT_TRUE(Callback_SetLocked(&slot, &target, AsWord(FunctionB)));
  EXPECT_EQ(slot.Lock, lock); // the lock is made once
  EXPECT_TRUE(Callback_ClearLocked(&slot, true));
  EXPECT_EQ(slot.Lock, lock);
  EXPECT_FALSE(Callback_Get(&slot.Slot, nullptr, nullptr));
  EXPECT_TRUE(Callback_ClearLocked(&slot, false));
  EXPECT_EQ(slot.Lock, nullptr);
}

TEST_P(CallbackTest, LockedSlotFirstUseFromManyThreads) {
  // Racing first users end with one lock; the losers' locks are freed (the
  // leak checker would report them otherwise).
  for (int round = 0; round < 20; round++) {
    CallbackSlotLocked slot = {};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    static int targets[8];
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        Callback_SetLocked(&slot, &targets[i], AsWord(FunctionA));
      });
    }
    go = true;
    for (auto &thread : threads) thread.join();
    ASSERT_TRUE(CriticalSection_IsValid(slot.Lock));
    void *user = nullptr;
    EXPECT_TRUE(Callback_Get(&slot.Slot, &user, nullptr));
    EXPECT_GE(user, (void *)&targets[0]);
    EXPECT_LE(user, (void *)&targets[7]);
    Callback_ClearLocked(&slot, false);
    EXPECT_EQ(slot.Lock, nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, CallbackTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("PairExchange")
                                             : std::string("WordByWord");
                         });

TEST(CallbackPairTest, ExchangeAndRead) {
  if (!Callback_HasPairExchange()) GTEST_SKIP() << "no 16-byte compare-exchange";
  alignas(16) uint64_t pair[2] = {1, 2};
  uint64_t expected[2] = {1, 3};
  const uint64_t desired[2] = {5, 6};
  // A mismatch stores nothing and reports the pair found.
  EXPECT_FALSE(Callback_ExchangePair(pair, expected, desired));
  EXPECT_EQ(expected[0], 1u);
  EXPECT_EQ(expected[1], 2u);
  EXPECT_EQ(pair[0], 1u);
  EXPECT_TRUE(Callback_ExchangePair(pair, expected, desired));
  EXPECT_EQ(pair[0], 5u);
  EXPECT_EQ(pair[1], 6u);
  uint64_t value[2] = {9, 9};
  Callback_ReadPair(pair, value);
  EXPECT_EQ(value[0], 5u);
  EXPECT_EQ(value[1], 6u);
  EXPECT_EQ(pair[0], 5u); // reading leaves the pair alone
}

TEST(CallbackPairTest, SwitchingOffAndOn) {
  bool had = Callback_HasPairExchange();
  EXPECT_EQ(Callback_SetPairExchange(false), had);
  EXPECT_FALSE(Callback_HasPairExchange());
  EXPECT_FALSE(Callback_SetPairExchange(true));
  EXPECT_EQ(Callback_HasPairExchange(), had); // only where the processor has it
}

TEST(CallbackDeathTest, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  alignas(16) char storage[64] = {};
  auto *unaligned = reinterpret_cast<CallbackSlot *>(storage + 4);
  EXPECT_DEATH(Callback_Set(unaligned, false, nullptr, AsWord(FunctionA)),
               "Unaligned value");
  EXPECT_DEATH(Callback_Get(nullptr, nullptr, nullptr), "Pointer is NULL");
}

} // namespace
