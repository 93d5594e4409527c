// The admission filter's port memory, with the times passed in.
#include "core/connectionfilter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/interop.h"

namespace {

const uint8_t kLoopback[4] = {127, 0, 0, 1};

bool AuthenticationOff() { return false; }

class ConnectionFilterTest : public ::testing::Test {
protected:
  void TearDown() override { Interop_SetAuthenticateEnabledFunction(nullptr); }
  // The time of the filter's first rotation is one bucket length after t0.
  double t0() const { return filter_.next_rotation - filter_.bucket_length; }
  int BucketsHolding(int32_t port) {
    int32_t bit = port;
    EXPECT_TRUE(ConnectionFilter_PortToBit(&bit));
    int count = 0;
    for (const ConnectionFilterPorts &bucket : filter_.buckets)
      count += bucket.test(static_cast<size_t>(bit)) ? 1 : 0;
    return count;
  }
  ConnectionFilter filter_{false};
};

TEST_F(ConnectionFilterTest, PortsOutsideTheRangeAreRefusedAndNeverStruck) {
  struct Case {
    int32_t port;
    bool in_range;
    int32_t bit;
  };
  const Case cases[] = {{0, false, 0},       {1023, false, 0}, {1024, true, 0},
                        {65535, true, 64511}, {65536, false, 0}, {-5, false, 0}};
  for (const Case &c : cases) {
    int32_t bit = c.port;
    EXPECT_EQ(ConnectionFilter_PortToBit(&bit), c.in_range) << c.port;
    if (c.in_range) {
      EXPECT_EQ(bit, c.bit) << c.port;
    }
    EXPECT_EQ(ConnectionFilter_CheckPort(&filter_, c.port, t0()), c.in_range) << c.port;
    ConnectionFilter_AddStrike(&filter_, c.port, t0(), true);
    if (c.in_range) {
      EXPECT_TRUE(filter_.blocked.test(static_cast<size_t>(c.bit))) << c.port;
    }
  }
  // Only the two ports in range were struck.
  EXPECT_EQ(filter_.blocked.count(), 2u);
  for (const ConnectionFilterPorts &bucket : filter_.buckets) EXPECT_EQ(bucket.count(), 2u);
}

TEST_F(ConnectionFilterTest, FourStrikesLeaveAPortAllowedTheFifthBlocksIt) {
  for (int strike = 1; strike <= 4; strike++) {
    ConnectionFilter_AddStrike(&filter_, 40000, t0() + strike, false);
    EXPECT_EQ(BucketsHolding(40000), strike);
    EXPECT_TRUE(ConnectionFilter_CheckPort(&filter_, 40000, t0() + strike)) << strike;
  }
  ConnectionFilter_AddStrike(&filter_, 40000, t0() + 5, false);
  EXPECT_FALSE(ConnectionFilter_CheckPort(&filter_, 40000, t0() + 6));
  // Another port is not touched.
  EXPECT_TRUE(ConnectionFilter_CheckPort(&filter_, 40001, t0() + 6));
}

// A new connection from a port starts clean: the blocked port and the one
// with strikes lose them; the ports beside them, and ports out of range,
// are left as they were.
TEST_F(ConnectionFilterTest, ForgettingAPortClearsItsBlockAndStrikesOnly) {
  ConnectionFilter_AddStrike(&filter_, 50000, t0() + 1, true);
  ConnectionFilter_AddStrike(&filter_, 50001, t0() + 1, true);
  ConnectionFilter_AddStrike(&filter_, 50002, t0() + 1, false);
  ConnectionFilter_AddStrike(&filter_, 50002, t0() + 1, false);
  for (int32_t port : {50000, 50002, 80, 70000}) ConnectionFilter_ForgetPort(&filter_, port);
  struct Case {
    int32_t port;
    int buckets;
    bool allowed;
  };
  const Case cases[] = {{50000, 0, true}, {50001, 4, false}, {50002, 0, true}};
  for (const Case &c : cases) {
    EXPECT_EQ(BucketsHolding(c.port), c.buckets) << c.port;
    EXPECT_EQ(ConnectionFilter_CheckPort(&filter_, c.port, t0() + 2), c.allowed) << c.port;
  }
  EXPECT_EQ(filter_.blocked.count(), 1u);
}

TEST_F(ConnectionFilterTest, ImmediateBlockLastsUntilTheNextRotation) {
  ConnectionFilter_AddStrike(&filter_, 50000, t0() + 1, true);
  EXPECT_EQ(BucketsHolding(50000), 4);
  EXPECT_FALSE(ConnectionFilter_CheckPort(&filter_, 50000, t0() + 2));
  EXPECT_FALSE(ConnectionFilter_CheckPort(&filter_, 50000, t0() + 59.9));
  // The rotation clears the bucket it lands on: the first check after it
  // lets the port go, and its remaining strikes age out of the others.
  EXPECT_TRUE(ConnectionFilter_CheckPort(&filter_, 50000, t0() + 60));
  EXPECT_FALSE(filter_.blocked.test(50000 - 1024));
  EXPECT_EQ(BucketsHolding(50000), 3);
  // One more strike finds a free bucket: allowed still.
  ConnectionFilter_AddStrike(&filter_, 50000, t0() + 61, false);
  EXPECT_TRUE(ConnectionFilter_CheckPort(&filter_, 50000, t0() + 61));
}

TEST_F(ConnectionFilterTest, StrikesAgeOutAfterFourBucketLengths) {
  for (int strike = 0; strike < 4; strike++)
    ConnectionFilter_AddStrike(&filter_, 30000, t0() + 1, false);
  // One rotation at a time, each due exactly when the last set it.
  for (int rotation = 1; rotation <= 4; rotation++) {
    ConnectionFilter_Rotate(&filter_, filter_.next_rotation);
    EXPECT_EQ(BucketsHolding(30000), 4 - rotation) << rotation;
  }
  // A fifth strike is now the first: no block.
  ConnectionFilter_AddStrike(&filter_, 30000, filter_.next_rotation - 1, false);
  EXPECT_TRUE(ConnectionFilter_CheckPort(&filter_, 30000, filter_.next_rotation - 1));
}

TEST_F(ConnectionFilterTest, RotationCatchesUpOncePerBucketLengthAtMostFourTimes) {
  struct Case {
    double after; // seconds after t0
    int32_t bucket;
    double next;  // next rotation, seconds after t0
  };
  const Case cases[] = {
      {59.0, 0, 60},    // not due
      {60.0, 1, 120},   // due: once
      {179.5, 2, 239.5}, // 59.5 s late: still once
      {359.5, 1, 419.5}, // 120 s late: three times
  };
  double base = t0();
  for (const Case &c : cases) {
    ConnectionFilter_Rotate(&filter_, base + c.after);
    EXPECT_EQ(filter_.current_bucket, c.bucket) << c.after;
    EXPECT_DOUBLE_EQ(filter_.next_rotation, base + c.next) << c.after;
  }
  // Five minutes after the last rotation: four advances clear every bucket.
  ConnectionFilter_AddStrike(&filter_, 2000, base + 400, true);
  int32_t before = filter_.current_bucket;
  EXPECT_TRUE(ConnectionFilter_CheckPort(&filter_, 2000, base + 359.5 + 300));
  EXPECT_EQ(filter_.current_bucket, before);
  EXPECT_EQ(BucketsHolding(2000), 0);
}

TEST_F(ConnectionFilterTest, AdmissionFollowsTheAuthenticationSwitchForLoopbackOnly) {
  const uint8_t outside[4] = {10, 1, 2, 3};
  ConnectionFilter_AddStrike(&filter_, 45000, t0() + 1, true);
  struct Case {
    bool authentication;
    const uint8_t *address;
    int32_t port;
    uint8_t answer;
  };
  const Case cases[] = {
      {true, kLoopback, 45001, CONNECTIONFILTER_ADMIT},
      {true, kLoopback, 45000, CONNECTIONFILTER_REFUSE}, // blocked
      {true, kLoopback, 1023, CONNECTIONFILTER_REFUSE},
      {false, kLoopback, 45000, CONNECTIONFILTER_ADMIT}, // the switch admits all
      {false, kLoopback, 80, CONNECTIONFILTER_ADMIT},
      {false, outside, 45001, CONNECTIONFILTER_REFUSE},  // but never outside 127/8
      {true, outside, 45001, CONNECTIONFILTER_REFUSE},
  };
  for (const Case &c : cases) {
    Interop_SetAuthenticateEnabledFunction(c.authentication ? nullptr : AuthenticationOff);
    EXPECT_EQ(filter_.Admit(c.address, c.port, t0() + 2), c.answer)
        << c.authentication << " " << c.port;
  }
  // The request check of the base allows every path.
  EXPECT_TRUE(filter_.AllowRequest("/anything", CONNECTIONFILTER_ADMIT));
}

TEST(ConnectionFilterLockTest, ThreadSafeFilterKeepsEveryStrikeFromManyThreads) {
  ConnectionFilter filter(true);
  double now = filter.next_rotation - filter.bucket_length;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&filter, t, now] {
      for (int32_t port = 2000 + t; port < 60000; port += 4) {
        for (int strike = 0; strike < 5; strike++)
          ConnectionFilter_AddStrike(&filter, port, now, false);
        ConnectionFilter_CheckPort(&filter, port, now);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(filter.blocked.count(), static_cast<size_t>(60000 - 2000));
}

} // namespace
