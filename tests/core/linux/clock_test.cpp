#include "core/linux/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/support/wall_clock.h"

namespace {

TEST(ClockTest, MonotonicNeverGoesBack) {
  uint64_t previous_ticks = Time_GetTickCount();
  double previous_seconds = Time_GetMonotonicSeconds();
  for (int i = 0; i < 100000; i++) {
    uint64_t ticks = Time_GetTickCount();
    double seconds = Time_GetMonotonicSeconds();
    ASSERT_GE(ticks, previous_ticks);
    ASSERT_GE(seconds, previous_seconds);
    previous_ticks = ticks;
    previous_seconds = seconds;
  }
}

TEST(ClockTest, MonotonicSecondsAreTicksInMilliseconds) {
  uint64_t before = Time_GetTickCount();
  double seconds = Time_GetMonotonicSeconds();
  uint64_t after = Time_GetTickCount();
  // Millisecond resolution: the seconds are a whole number of milliseconds,
  // up to the rounding of the division (ticks / 1000 times 1000 need not give
  // the ticks back exactly).
  double milliseconds = seconds * 1000.0;
  EXPECT_NEAR(milliseconds, std::round(milliseconds), 1e-3);
  EXPECT_GE(std::round(milliseconds), (double)before);
  EXPECT_LE(std::round(milliseconds), (double)after);
}

TEST(ClockTest, MonotonicAdvancesOverASleep) {
  uint64_t before = Time_GetTickCount();
  struct timespec pause = {0, 20 * 1000000};
  nanosleep(&pause, nullptr);
  EXPECT_GE(Time_GetTickCount() - before, 20u);
}

TEST(ClockTest, UnixTimeMatchesTheSystemClock) {
  time_t before = WallClock_Seconds();
  double now = Time_GetUnixSeconds();
  time_t after = WallClock_Seconds();
  EXPECT_GE(now, (double)before);
  EXPECT_LT(now, (double)after + 1);
  // Sane: after 2020 and before 2100.
  EXPECT_GT(now, 1577836800.0);
  EXPECT_LT(now, 4102444800.0);
}

// Switches the process's time zone for one test.
class TimeZone {
public:
  explicit TimeZone(const char *zone) {
    const char *old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~TimeZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

private:
  bool had_ = false;
  std::string old_;
};

struct ZoneCase {
  const char *zone;
  double offset; // local minus UTC, seconds, for zones without daylight saving
};

TEST(ClockTest, LocalSecondsAreWallClockCountedAsUtc) {
  const ZoneCase kCases[] = {{"UTC0", 0}, {"EST5", -5 * 3600}, {"IST-5:30", 5.5 * 3600}};
  for (const ZoneCase &c : kCases) {
    SCOPED_TRACE(c.zone);
    TimeZone zone(c.zone);
    CoreDate date = {};
    double before = Time_GetUnixSeconds();
    double local = Time_GetLocalSeconds(&date);
    double after = Time_GetUnixSeconds();
    EXPECT_GE(local, before + c.offset);
    EXPECT_LE(local, after + c.offset);
    // The record is the C runtime's local date of the same instant.
    EXPECT_EQ(Core_DateToTime(&date), std::floor(local));
    time_t whole = (time_t)std::floor(before);
    struct tm expected;
    localtime_r(&whole, &expected);
    EXPECT_EQ(date.Year, expected.tm_year);
    EXPECT_EQ(date.IsDaylight, 0);
    EXPECT_GE(date.WeekDay, 0);
    EXPECT_LE(date.WeekDay, 6);
    // Without a record the result is the same clock.
    double again = Time_GetLocalSeconds(nullptr);
    EXPECT_GE(again, local);
    EXPECT_LE(again, Time_GetUnixSeconds() + c.offset);
  }
}

} // namespace
