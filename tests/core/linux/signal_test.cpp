/*
 * Checks a waitable flag that threads can set, reset and wait on, in manual-reset and auto-reset
 * modes. The fixture gives each of its tests a fresh signal, and the tests read the flag through
 * Poll, a wait that usually has a zero limit. In auto-reset mode a successful Poll also uses up
 * the set, so where a test polls is part of what it checks. The threaded tests share that one
 * signal and join their threads before the fixture deletes it.
 */
#include "core/linux/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Expands to two arguments, so it fills both the file and the line parameter of a call.
#define HERE __FILE__, __LINE__

class SignalTest : public ::testing::Test {
protected:
  void SetUp() override {
    signal_ = Signal_Create();
    ASSERT_NE(signal_, nullptr);
  }
  void TearDown() override {
    // A failed assertion in SetUp still leads here, and Signal_Delete aborts on a null pointer.
    if (signal_ != nullptr) Signal_Delete(&signal_);
  }
  // One wait with a limit: whether it was signalled.
  bool Poll(int32_t timeout_ms = 0) {
    // Starts as true so that a time-out has to write false; a wait that left it untouched would
    // read as signalled.
    bool signalled = true;
    EXPECT_TRUE(Signal_Wait(signal_, &signalled, timeout_ms, HERE));
    return signalled;
  }
  Signal *signal_ = nullptr;
};

TEST_F(SignalTest, NewSignalIsNotSet) {
  // A time-out is not a failure: true with signalled false.
  EXPECT_FALSE(Poll(0));
  EXPECT_FALSE(Poll(30));
}

TEST_F(SignalTest, ManualResetStaysSetUntilReset) {
  EXPECT_TRUE(Signal_Set(signal_, true, HERE));
  EXPECT_TRUE(Poll());
  EXPECT_TRUE(Poll());
  EXPECT_TRUE(Signal_Set(signal_, false, HERE));
  EXPECT_FALSE(Poll());
}

TEST_F(SignalTest, ManualResetReleasesEveryWaiter) {
  constexpr int kWaiters = 6;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.emplace_back([&] {
      bool signalled = false;
      if (Signal_Wait(signal_, &signalled, -1, HERE) && signalled) released++;
    });
  }
  // Some threads may not be waiting yet. A manual-reset signal stays set, so latecomers pass too
  // and no start-up handshake is needed.
  EXPECT_TRUE(Signal_Set(signal_, true, HERE));
  for (auto &waiter : waiters) waiter.join();
  EXPECT_EQ(released.load(), kWaiters);
  EXPECT_TRUE(Poll());
}

TEST_F(SignalTest, AutoResetIsConsumedByOneWait) {
  EXPECT_TRUE(Signal_SetAutoReset(signal_, true));
  EXPECT_TRUE(Signal_Set(signal_, true, HERE));
  EXPECT_TRUE(Signal_Set(signal_, true, HERE)); // sets do not count up
  EXPECT_TRUE(Poll());
  EXPECT_FALSE(Poll());
  EXPECT_FALSE(Poll(20));
}

TEST_F(SignalTest, AutoResetReleasesOneWaiterPerSet) {
  Signal_SetAutoReset(signal_, true);
  constexpr int kWaiters = 4;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.emplace_back([&] {
      bool signalled = false;
      Signal_Wait(signal_, &signalled, -1, HERE);
      if (signalled) released++;
    });
  }
  // Each set lets exactly one waiter through; wait until it has gone before
  // the next set, so that no set falls on an already-set signal.
  for (int i = 1; i <= kWaiters; i++) {
    Signal_Set(signal_, true, HERE);
    while (released.load() < i) std::this_thread::yield();
    EXPECT_EQ(released.load(), i);
  }
  for (auto &waiter : waiters) waiter.join();
  // Four sets for four waiters leave nothing over. Had one set released two threads, a later set
  // would have found no waiter and would show up here.
  EXPECT_FALSE(Poll());
}

TEST_F(SignalTest, ChangingTheModeDropsAPendingSet) {
  Signal_Set(signal_, true, HERE);
  // The same mode changes nothing.
  EXPECT_TRUE(Signal_SetAutoReset(signal_, false));
  EXPECT_TRUE(Poll());
  EXPECT_TRUE(Signal_SetAutoReset(signal_, true));
  EXPECT_FALSE(Poll());
  // Do not poll between this set and the mode change: in auto-reset mode the poll would consume
  // the set, leaving nothing to drop.
  Signal_Set(signal_, true, HERE);
  EXPECT_TRUE(Signal_SetAutoReset(signal_, false));
  EXPECT_FALSE(Poll());
  // Back in manual mode the signal stays set again.
  Signal_Set(signal_, true, HERE);
  EXPECT_TRUE(Poll());
  EXPECT_TRUE(Poll());
}

TEST_F(SignalTest, SetFromAnotherThreadEndsAWait) {
  struct Case {
    const char *name;
    int32_t timeout_ms;
    bool auto_reset;
    bool still_set; // after the wait
  } cases[] = {
      {"unlimited wait", -1, false, true},
      // A limit far beyond the set: the wait ends signalled, not timed out.
      {"limited wait", 60000, false, true},
      {"unlimited wait on an auto-reset signal", -1, true, false},
      {"limited wait on an auto-reset signal", 60000, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Signal_SetAutoReset(signal_, c.auto_reset);
    // The first case leaves the signal set and the second keeps the same mode, which clears
    // nothing. Without this reset its wait would return at once.
    ASSERT_TRUE(Signal_Set(signal_, false, HERE));
    // The delay lets the wait begin first. If the set wins anyway, it stays pending and the
    // results are the same.
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Signal_Set(signal_, true, HERE);
    });
    bool signalled = false;
    EXPECT_TRUE(Signal_Wait(signal_, &signalled, c.timeout_ms, HERE));
    EXPECT_TRUE(signalled);
    setter.join();
    EXPECT_EQ(Poll(), c.still_set);
  }
}

TEST_F(SignalTest, ResetWhileNotSetIsHarmless) {
  EXPECT_TRUE(Signal_Set(signal_, false, HERE));
  EXPECT_FALSE(Poll());
}

using SignalDeathTest = SignalTest;

TEST_F(SignalDeathTest, NullArgumentsAbort) {
  // This style runs the test binary again for each death check instead of continuing in a bare
  // fork, which matters in a process that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  bool signalled = false;
  // A NULL signal is reported at the caller's location.
  EXPECT_DEATH(Signal_Wait(nullptr, &signalled, 0, "caller.cpp", 12),
               "Pointer is NULL \\(caller.cpp/12\\)");
  EXPECT_DEATH(Signal_Wait(signal_, nullptr, 0, HERE), "Pointer is NULL");
  EXPECT_DEATH(Signal_Set(nullptr, true, "caller.cpp", 34),
               "Pointer is NULL \\(caller.cpp/34\\)");
  EXPECT_DEATH(Signal_Delete(nullptr), "Pointer is NULL");
  // Covers the second level of null: a valid address that holds a null signal.
  Signal *none = nullptr;
  EXPECT_DEATH(Signal_Delete(&none), "Pointer is NULL");
}

TEST(SignalLifetimeTest, DeleteClearsThePointer) {
  Signal *signal = Signal_Create();
  ASSERT_NE(signal, nullptr);
  Signal_Delete(&signal);
  EXPECT_EQ(signal, nullptr);
}

} // namespace
