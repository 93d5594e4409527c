// Byte meters: counting up the tree, limited requests and their budgets,
// giving back unused grants, the periodic tick (driven with explicit clock
// values) and trees changing while other threads count.
#include "core/meter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/linux/clock.h"

namespace {

// A meter released at the end of the test.
struct MeterHandle {
  Meter *meter = Meter_Create();
  ~MeterHandle() {
    if (meter != nullptr) Meter_Release(&meter);
  }
  Meter *operator->() const { return meter; }
  operator Meter *() const { return meter; }
};

int64_t Total(Meter *meter) {
  int64_t total = -1;
  Meter_GetTotal(meter, &total);
  return total;
}

int32_t Limit(Meter *meter) {
  int32_t limit = 0;
  Meter_GetLimit(meter, &limit);
  return limit;
}

int64_t Rate(Meter *meter) {
  int64_t rate = -1;
  Meter_GetRate(meter, &rate);
  return rate;
}

// The module with its root, for tests of the tick.
class MeterTree : public ::testing::Test {
protected:
  void SetUp() override {
    Meter_Init();
    // Align both of the module's clocks on a known time.
    now_ = Time_GetMonotonicSeconds() + 1.0;
    Meter_TickAt(now_);
  }
  void TearDown() override { Meter_Uninit(); }

  void Advance(double seconds) {
    now_ += seconds;
    Meter_TickAt(now_);
  }

  double now_ = 0;
};

TEST(Meter, ReportsCountIntoEveryAncestor) {
  MeterHandle top, middle, leaf, other;
  ASSERT_TRUE(Meter_SetParent(middle, top));
  ASSERT_TRUE(Meter_SetParent(leaf, middle));
  ASSERT_TRUE(Meter_SetParent(other, top));
  Meter_Report(leaf, 100);
  Meter_Report(other, 7);
  Meter_Report(leaf, 0);
  Meter_Report(leaf, -5);
  EXPECT_EQ(Total(leaf), 100);
  EXPECT_EQ(Total(middle), 100);
  EXPECT_EQ(Total(other), 7);
  EXPECT_EQ(Total(top), 107);
  EXPECT_EQ(Meter_GetChildCount(top), 2);
  // Moving a meter takes it out of its old parent's list.
  ASSERT_TRUE(Meter_SetParent(other, middle));
  EXPECT_EQ(Meter_GetChildCount(top), 1);
  EXPECT_EQ(Meter_GetChildCount(middle), 2);
  Meter_Report(other, 1);
  EXPECT_EQ(Total(middle), 101);
  EXPECT_EQ(Total(top), 108);
}

TEST(Meter, LinkThatWouldCloseALoopIsRefused) {
  MeterHandle top, child;
  ASSERT_TRUE(Meter_SetParent(child, top));
  EXPECT_FALSE(Meter_SetParent(top, child));
  EXPECT_FALSE(Meter_SetParent(top, top));
  EXPECT_EQ(Meter_GetParent(top), nullptr);
  Meter_Report(child, 3);
  EXPECT_EQ(Total(top), 3);
}

TEST(Meter, DestroyingAMeterDetachesItsChildrenAndItself) {
  MeterHandle top, child;
  Meter *middle = Meter_Create();
  Meter_SetParent(middle, top);
  Meter_SetParent(child, middle);
  EXPECT_TRUE(Meter_Release(&middle));
  EXPECT_EQ(middle, nullptr);
  EXPECT_EQ(Meter_GetParent(child), nullptr);
  EXPECT_EQ(Meter_GetChildCount(top), 0);
  Meter_Report(child, 5);
  EXPECT_EQ(Total(child), 5);
  EXPECT_EQ(Total(top), 0);
}

TEST(Meter, WithoutALimitEveryRequestIsGrantedInFull) {
  MeterHandle top, leaf;
  Meter_SetParent(leaf, top);
  int32_t bytes = 123456;
  EXPECT_TRUE(Meter_Request(leaf, &bytes));
  EXPECT_EQ(bytes, 123456);
  EXPECT_EQ(Meter_GetBudget(leaf), 0);
  EXPECT_EQ(Meter_GetBudget(top), 0);
  EXPECT_EQ(Meter_GetGrant(leaf), 0);
  EXPECT_EQ(Limit(leaf), -1);
  for (int32_t nothing : {0, -1}) {
    int32_t asked = nothing;
    EXPECT_FALSE(Meter_Request(leaf, &asked));
    EXPECT_EQ(asked, nothing);
  }
}

TEST(Meter, LimitsAreRaisedToTheMinimumAndTheSameValueKeepsTheBudget) {
  struct Case {
    int32_t set;
    int32_t effective;
  };
  const Case cases[] = {{100, 1024}, {0, 1024}, {1023, 1024}, {1024, 1024},
                        {50000, 50000}, {-1, -1}, {-7, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.set);
    MeterHandle meter;
    Meter_SetLimit(meter, c.set);
    EXPECT_EQ(Limit(meter), c.effective);
    EXPECT_EQ(Meter_GetBudget(meter), c.effective > 0 ? c.effective : 0);
  }
  MeterHandle meter;
  Meter_SetLimit(meter, 10000);
  int32_t bytes = 4000;
  ASSERT_TRUE(Meter_Request(meter, &bytes));
  EXPECT_EQ(Meter_GetBudget(meter), 6000);
  Meter_SetLimit(meter, 10000); // unchanged: budget stays
  EXPECT_EQ(Meter_GetBudget(meter), 6000);
  Meter_SetLimit(meter, 20000); // changed: budget refilled for one second
  EXPECT_EQ(Meter_GetBudget(meter), 20000);
}

TEST(Meter, EffectiveLimitIsTheSmallestOnThePath) {
  MeterHandle top, middle, leaf;
  Meter_SetParent(middle, top);
  Meter_SetParent(leaf, middle);
  Meter_SetLimit(top, 50000);
  EXPECT_EQ(Limit(leaf), 50000);
  Meter_SetLimit(middle, 20000);
  EXPECT_EQ(Limit(leaf), 20000);
  EXPECT_EQ(Limit(top), 50000);
  Meter_SetLimit(leaf, 30000);
  EXPECT_EQ(Limit(leaf), 20000);
  Meter_SetLimit(middle, -1);
  EXPECT_EQ(Limit(leaf), 30000);
  // Any negative value removes a limit without hiding those below it.
  Meter_SetLimit(top, -7);
  EXPECT_EQ(Limit(top), -1);
  EXPECT_EQ(Limit(leaf), 30000);
  int32_t bytes = 40000;
  EXPECT_TRUE(Meter_Request(leaf, &bytes));
  EXPECT_EQ(bytes, 30000);
}

TEST(Meter, RequestIsCutByEveryLimitedBudgetInTheChain) {
  MeterHandle parent, meter;
  Meter_SetParent(meter, parent);
  Meter_SetLimit(parent, 10000);
  Meter_SetLimit(meter, 10000);
  // Bring the budgets to 3000 (meter) and 2000 (parent).
  int32_t spend = 7000;
  ASSERT_TRUE(Meter_Request(meter, &spend));
  Meter_Report(meter, 7000);
  ASSERT_EQ(Meter_GetBudget(meter), 3000);
  ASSERT_EQ(Meter_GetBudget(parent), 3000);
  MeterHandle sibling;
  Meter_SetParent(sibling, parent);
  int32_t sibling_spend = 1000;
  ASSERT_TRUE(Meter_Request(sibling, &sibling_spend));
  ASSERT_EQ(Meter_GetBudget(parent), 2000);

  int32_t bytes = 8000;
  EXPECT_TRUE(Meter_Request(meter, &bytes));
  EXPECT_EQ(bytes, 2000);
  EXPECT_EQ(Meter_GetBudget(meter), 1000);
  EXPECT_EQ(Meter_GetBudget(parent), 0);
  EXPECT_EQ(Meter_GetGrant(meter), 2000);

  // Exhausted: nothing is granted and the caller tries later.
  int32_t more = 500;
  EXPECT_FALSE(Meter_Request(meter, &more));
  EXPECT_EQ(more, 0);
}

TEST(Meter, UnusedPartOfAGrantGoesBackCappedAt105Percent) {
  MeterHandle parent, meter;
  Meter_SetParent(meter, parent);
  Meter_SetLimit(parent, 20000);
  Meter_SetLimit(meter, 10000);
  int32_t bytes = 8000;
  ASSERT_TRUE(Meter_Request(meter, &bytes));
  ASSERT_EQ(bytes, 8000);
  EXPECT_EQ(Meter_GetBudget(meter), 2000);
  EXPECT_EQ(Meter_GetBudget(parent), 12000);
  Meter_Report(meter, 5000);
  EXPECT_EQ(Meter_GetBudget(meter), 5000);
  EXPECT_EQ(Meter_GetBudget(parent), 15000);
  EXPECT_EQ(Meter_GetGrant(meter), 0);
  EXPECT_EQ(Total(meter), 5000);
  // The grant was settled: a closing zero-byte report gives nothing back.
  Meter_Report(meter, 0);
  EXPECT_EQ(Meter_GetBudget(meter), 5000);

  // Near the cap: a full budget does not grow past 105% of the limit.
  MeterHandle capped;
  Meter_SetLimit(capped, 10000);
  int32_t grant = 10000;
  ASSERT_TRUE(Meter_Request(capped, &grant));
  Meter_Report(capped, 0); // nothing moved: all of it comes back
  EXPECT_EQ(Meter_GetBudget(capped), 10000);
}

TEST_F(MeterTree, TickComputesRatesOfTheRootsTree) {
  MeterHandle parent, a, b, outside;
  Meter_SetParent(parent, Meter_GetRoot());
  Meter_SetParent(a, parent);
  Meter_SetParent(b, parent);
  Meter_Report(a, 1000);
  Meter_Report(b, 1000);
  Meter_Report(outside, 1000);
  Advance(0.5); // too early: nothing changes
  EXPECT_EQ(Rate(parent), 0);
  now_ += 1.5;
  Meter_TickAt(now_);
  EXPECT_EQ(Rate(parent), 1000);
  EXPECT_EQ(Rate(a), 500);
  EXPECT_EQ(Rate(b), 500);
  EXPECT_EQ(Rate(Meter_GetRoot()), 1000);
  EXPECT_EQ(Rate(outside), 0); // not under the root
  // The window restarted: a quiet second brings the rate to 0, the peak stays.
  Advance(1.0);
  EXPECT_EQ(Rate(parent), 0);
  int64_t peak = 0;
  Meter_GetPeakRate(parent, &peak);
  EXPECT_EQ(peak, 1000);
  // Counters reset: totals and peaks to 0, limits kept.
  Meter_SetLimit(parent, 5000);
  Meter_ResetCounters(parent);
  EXPECT_EQ(Total(a), 0);
  Meter_GetPeakRate(parent, &peak);
  EXPECT_EQ(peak, 0);
  EXPECT_EQ(Limit(a), 5000);
  Meter_Reset(parent);
  EXPECT_EQ(Limit(a), -1);
}

TEST_F(MeterTree, RefillGrowsByLimitTimesElapsedUpTo105Percent) {
  MeterHandle meter;
  Meter_SetParent(meter, Meter_GetRoot());
  Meter_SetLimit(meter, 10000);
  int32_t bytes = 10000;
  ASSERT_TRUE(Meter_Request(meter, &bytes));
  Meter_Report(meter, 10000);
  ASSERT_EQ(Meter_GetBudget(meter), 0);
  Advance(2.5);
  EXPECT_EQ(Meter_GetBudget(meter), 10500);

  // An exhausted budget refills one second's worth, not more often.
  MeterHandle small;
  Meter_SetParent(small, Meter_GetRoot());
  Meter_SetLimit(small, 2000);
  int32_t take = 2000;
  ASSERT_TRUE(Meter_Request(small, &take));
  int32_t again = 1;
  EXPECT_FALSE(Meter_Request(small, &again));
  Advance(1.0);
  EXPECT_EQ(Meter_GetBudget(small), 2000);
  Advance(0.25); // before a full second: no refill
  EXPECT_EQ(Meter_GetBudget(small), 2000);
}

TEST(MeterRW, PairsLinkSideBySide) {
  MeterRW *parent = MeterRW_Create();
  MeterRW *child = MeterRW_Create();
  ASSERT_TRUE(MeterRW_SetParent(child, parent));
  MeterRW_ReportRead(child, 10);
  MeterRW_ReportWrite(child, 3);
  int64_t read = 0, write = 0;
  MeterRW_GetTotal(parent, &read, &write);
  EXPECT_EQ(read, 10);
  EXPECT_EQ(write, 3);
  MeterRW_GetTotal(parent, nullptr, &write); // either side may be left out
  MeterRW_SetLimit(parent, 2000, -1);
  int32_t read_limit = 0, write_limit = 0;
  MeterRW_GetLimit(child, &read_limit, &write_limit);
  EXPECT_EQ(read_limit, 2000);
  EXPECT_EQ(write_limit, -1);
  int32_t bytes = 5000;
  EXPECT_TRUE(MeterRW_RequestRead(child, &bytes));
  EXPECT_EQ(bytes, 2000);
  bytes = 5000;
  EXPECT_TRUE(MeterRW_RequestWrite(child, &bytes));
  EXPECT_EQ(bytes, 5000);
  // Releasing the parent first leaves the child a tree of its own.
  MeterRW_Release(&parent);
  MeterRW_ReportRead(child, 1);
  MeterRW_GetTotal(child, &read, nullptr);
  EXPECT_EQ(read, 11);
  Meter *side = MeterRW_GetReadMeter(child);
  EXPECT_EQ(Meter_GetParent(side), nullptr);
  MeterRW_Release(&child);
  EXPECT_EQ(child, nullptr);
}

TEST(MeterRW, SidesLinkUnderGivenMeters) {
  MeterHandle reads, writes;
  MeterRW *rw = MeterRW_Create();
  MeterRW_SetReadParent(rw, reads);
  MeterRW_SetWriteParent(rw, writes);
  MeterRW_ReportRead(rw, 4);
  MeterRW_ReportWrite(rw, 6);
  EXPECT_EQ(Total(reads), 4);
  EXPECT_EQ(Total(writes), 6);
  MeterRW_Release(&rw);
  EXPECT_EQ(Meter_GetChildCount(reads), 0);
  EXPECT_EQ(Meter_GetChildCount(writes), 0);
}

TEST(Meter, CountsStayExactWhileOtherThreadsCountAndRelink) {
  MeterHandle top, left, right;
  Meter_SetParent(left, top);
  Meter_SetParent(right, top);
  constexpr int kThreads = 4;
  constexpr int kReports = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      MeterHandle leaf;
      for (int i = 0; i < kReports; i++) {
        // Relinking between two parents of one tree never loses a count of
        // the top.
        if (i % 100 == 0) Meter_SetParent(leaf, (i / 100) % 2 == 0 ? left : right);
        Meter_Report(leaf, 1);
        int32_t bytes = 10;
        Meter_Request(leaf, &bytes);
      }
      Meter_SetParent(leaf, nullptr);
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(Total(top), int64_t{kThreads} * kReports);
  EXPECT_EQ(Total(left) + Total(right), int64_t{kThreads} * kReports);
  EXPECT_EQ(Meter_GetChildCount(left), 0);
  EXPECT_EQ(Meter_GetChildCount(right), 0);
}

TEST(MeterDeathTest, ModuleChecks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Meter_GetRoot(), "Pointer is NULL");
  EXPECT_DEATH(Meter_Uninit(), "Meter not initialized");
  EXPECT_DEATH(
      {
        Meter_Init();
        Meter_Init();
      },
      "Meter already initialized");
  MeterHandle meter;
  EXPECT_DEATH(Meter_GetTotal(meter, nullptr), "Pointer is NULL");
  EXPECT_DEATH(Meter_Report(reinterpret_cast<Meter *>(MeterRW_Create()), 1), "Class mismatch");
}

} // namespace
