#include "core/date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// The C library's UTC conversion is the oracle for the calendar.
struct tm UtcOf(int64_t seconds) {
  time_t t = (time_t)seconds;
  struct tm result;
  gmtime_r(&t, &result);
  return result;
}

void ExpectSameDate(const CoreDate &date, const struct tm &expected, int64_t seconds) {
  SCOPED_TRACE(seconds);
  EXPECT_EQ(date.Year, expected.tm_year);
  EXPECT_EQ(date.Month, expected.tm_mon);
  EXPECT_EQ(date.Day, expected.tm_mday);
  EXPECT_EQ(date.Hour, expected.tm_hour);
  EXPECT_EQ(date.Minute, expected.tm_min);
  EXPECT_EQ(date.Second, expected.tm_sec);
  // Only the first six fields are filled.
  EXPECT_EQ(date.WeekDay, 0);
  EXPECT_EQ(date.YearDay, 0);
  EXPECT_EQ(date.IsDaylight, 0);
}

TEST(CalendarTest, EveryDayFrom1970To2100RoundTrips) {
  const int64_t kTimesOfDay[] = {0, 1, 59, 3599, 43200, 86399};
  int64_t end = 4133980800; // 2101-01-01
  for (int64_t day = 0; day * 86400 < end; day++) {
    for (int64_t time_of_day : kTimesOfDay) {
      int64_t seconds = day * 86400 + time_of_day;
      double fraction = -1;
      CoreDate date = Core_SecondsToDate((double)seconds, &fraction);
      struct tm expected = UtcOf(seconds);
      if (date.Year != expected.tm_year || date.Month != expected.tm_mon ||
          date.Day != expected.tm_mday || date.Hour != expected.tm_hour ||
          date.Minute != expected.tm_min || date.Second != expected.tm_sec) {
        ExpectSameDate(date, expected, seconds);
        return;
      }
      ASSERT_EQ(fraction, 0);
      ASSERT_EQ(Core_DateToTime(&date), (double)seconds) << seconds;
    }
    struct tm noon = UtcOf(day * 86400 + 43200);
    ASSERT_EQ(Core_DayOfWeek(noon.tm_mon + 1, noon.tm_mday, noon.tm_year + 1900), noon.tm_wday)
        << day;
  }
}

struct KnownDate {
  int64_t seconds;
  int year, month, day, hour, minute, second;
};

TEST(CalendarTest, KnownDates) {
  const KnownDate kCases[] = {
      {0, 1970, 1, 1, 0, 0, 0},
      {951782400, 2000, 2, 29, 0, 0, 0},      // leap day of a year divisible by 400
      {951868800, 2000, 3, 1, 0, 0, 0},
      {1078012800, 2004, 2, 29, 0, 0, 0},
      {2147483647, 2038, 1, 19, 3, 14, 7},    // last second of 32-bit time
      {2147483648, 2038, 1, 19, 3, 14, 8},
      {4107456000, 2100, 2, 28, 0, 0, 0},     // 2100 is not a leap year
      {4107542400, 2100, 3, 1, 0, 0, 0},
      {13574563200, 2400, 2, 29, 0, 0, 0},    // 2400 is
      {253402300799, 9999, 12, 31, 23, 59, 59},
  };
  for (const KnownDate &c : kCases) {
    SCOPED_TRACE(c.seconds);
    CoreDate date = Core_SecondsToDate((double)c.seconds, nullptr);
    EXPECT_EQ(date.Year + 1900, c.year);
    EXPECT_EQ(date.Month + 1, c.month);
    EXPECT_EQ(date.Day, c.day);
    EXPECT_EQ(date.Hour, c.hour);
    EXPECT_EQ(date.Minute, c.minute);
    EXPECT_EQ(date.Second, c.second);
    EXPECT_EQ(Core_DateToSeconds(c.hour, c.minute, c.second, c.month, c.day, c.year),
              (double)c.seconds);
  }
}

TEST(CalendarTest, FarFuturesMatchTheCLibrary) {
  // Far dates cross many 400-year cycles; the oracle is the 64-bit gmtime.
  const int64_t kCases[] = {12622780800, 12622780799, 32503680000, 253402300800,
                            1000000000000, 30000000000000, 9007199254740992};
  for (int64_t seconds : kCases) {
    CoreDate date = Core_SecondsToDate((double)seconds, nullptr);
    ExpectSameDate(date, UtcOf(seconds), seconds);
    EXPECT_EQ(Core_DateToTime(&date), (double)seconds);
  }
}

TEST(CalendarTest, FractionGoesToTheOutValue) {
  double fraction = 0;
  CoreDate date = Core_SecondsToDate(61.25, &fraction);
  EXPECT_EQ(date.Minute, 1);
  EXPECT_EQ(date.Second, 1);
  EXPECT_DOUBLE_EQ(fraction, 0.25);
  EXPECT_DOUBLE_EQ(Core_DateToSeconds(0, 1, 1.25, 1, 1, 1970), 61.25);
}

TEST(CalendarTest, InvalidTimesGiveAnEmptyRecord) {
  const double kCases[] = {-1, -0.5, NAN, INFINITY, 1e300};
  for (double seconds : kCases) {
    SCOPED_TRACE(seconds);
    double fraction = 7;
    CoreDate date = Core_SecondsToDate(seconds, &fraction);
    CoreDate zero = {};
    EXPECT_EQ(memcmp(&date, &zero, sizeof(date)), 0);
    EXPECT_EQ(fraction, 0);
    CoreDate out = {};
    EXPECT_FALSE(Core_TimeToDate(seconds, &out));
  }
}

TEST(CalendarTest, TimeToDate) {
  EXPECT_FALSE(Core_TimeToDate(0, nullptr));
  CoreDate date = {};
  ASSERT_TRUE(Core_TimeToDate(951782400.5, &date));
  EXPECT_EQ(date.Year, 100);
  EXPECT_EQ(date.Month, 1);
  EXPECT_EQ(date.Day, 29);
}

TEST(CalendarTest, DateToSecondsEdges) {
  // Years before 1970 contribute nothing.
  EXPECT_EQ(Core_DateToSeconds(0, 0, 0, 1, 1, 1969), 0);
  EXPECT_EQ(Core_DateToSeconds(0, 0, 0, 1, 2, 1900), 86400);
  // A month outside the calendar has no time rather than a wild table read.
  EXPECT_EQ(Core_DateToSeconds(0, 0, 0, 0, 1, 2000), 0);
  EXPECT_EQ(Core_DateToSeconds(0, 0, 0, 13, 1, 2000), 0);
  EXPECT_EQ(Core_DayOfWeek(13, 1, 2000), 0);
}

TEST(CalendarTest, DayOfWeek) {
  struct {
    int month, day, year, weekday;
  } kCases[] = {
      {1, 1, 1970, 4}, {2, 29, 2000, 2}, {3, 1, 2000, 3}, {11, 6, 1994, 0},
      {1, 19, 2038, 2}, {12, 31, 1999, 5}, {1, 1, 1600, 6}, {1, 1, 1, 1},
  };
  for (const auto &c : kCases)
    EXPECT_EQ(Core_DayOfWeek(c.month, c.day, c.year), c.weekday)
        << c.year << "-" << c.month << "-" << c.day;
}

struct DateCase {
  double seconds;
  int32_t flags;
  const char *expected;
};

TEST(FormatDateTest, Forms) {
  const double kNov6 = 784111777; // Sun, 06 Nov 1994 08:49:37 UTC
  const DateCase kCases[] = {
      {0, CORE_DATE_ISO8601, "1970-01-01T00:00:00.000Z"},
      {kNov6 + 0.25, CORE_DATE_ISO8601, "1994-11-06T08:49:37.250Z"},
      {kNov6, -1, "1994-11-06T08:49:37.000Z"}, // any negative flags
      // The milliseconds are cut, never rounded up to a 60th second.
      {86399.9996, CORE_DATE_ISO8601, "1970-01-01T23:59:59.999Z"},
      {253402300799.5, CORE_DATE_ISO8601, "9999-12-31T23:59:59.500Z"},
      {951782400, CORE_DATE_RFC1123, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {kNov6, CORE_DATE_RFC1123, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {2147483648, CORE_DATE_RFC1123, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {kNov6, CORE_DATE_RFC850, "Sunday, 06-Nov-94 08:49:37 GMT"},
      {kNov6, CORE_DATE_SHORTGMT, "Sun, 06 Nov 94 08:49:37 GMT"},
      {951782400, CORE_DATE_SHORTGMT, "Tue, 29 Feb 00 00:00:00 GMT"},
      // The first fixed form wins.
      {kNov6, CORE_DATE_SHORTGMT | CORE_DATE_RFC1123, "Sun, 06 Nov 94 08:49:37 GMT"},
      {kNov6, CORE_DATE_RFC850 | CORE_DATE_RFC1123, "Sunday, 06-Nov-94 08:49:37 GMT"},
      // Composed forms.
      {kNov6, CORE_DATE_MONTH | CORE_DATE_DAY | CORE_DATE_YEAR, "11/06/1994"},
      {kNov6,
       CORE_DATE_MONTH | CORE_DATE_DAY | CORE_DATE_YEAR | CORE_DATE_HOURS | CORE_DATE_MINUTES |
           CORE_DATE_SECONDS,
       "11/06/1994 08:49:37"},
      {kNov6, CORE_DATE_SHORT | CORE_DATE_MONTH | CORE_DATE_DAY | CORE_DATE_YEAR, "11/6/94"},
      {951782400 + 3 * 3600 + 4 * 60 + 5,
       CORE_DATE_SHORT | CORE_DATE_MONTH | CORE_DATE_DAY | CORE_DATE_YEAR | CORE_DATE_HOURS |
           CORE_DATE_MINUTES | CORE_DATE_SECONDS,
       "2/29/00 3:4:5"},
      {kNov6, CORE_DATE_DAY | CORE_DATE_YEAR, "06/1994"},
      {kNov6, CORE_DATE_YEAR, "1994"},
      {kNov6, CORE_DATE_HOURS | CORE_DATE_MINUTES, "08:49"},
      {kNov6, CORE_DATE_MINUTES | CORE_DATE_SECONDS, "49:37"},
      {kNov6, CORE_DATE_DAY | CORE_DATE_HOURS, "06 08"},
      {kNov6 + 0.25, CORE_DATE_SECONDS | CORE_DATE_FRACTION, "37.250"},
      {5.125, CORE_DATE_SECONDS | CORE_DATE_FRACTION, "5.125"},
      {kNov6 + 0.25, CORE_DATE_SHORT | CORE_DATE_SECONDS | CORE_DATE_FRACTION, "37"},
      {5.25, CORE_DATE_SHORT | CORE_DATE_SECONDS | CORE_DATE_FRACTION, "5.2"},
      {kNov6 + 0.25, CORE_DATE_FRACTION, ""}, // the fraction belongs to the seconds
      {kNov6, 0, ""},
  };
  for (const DateCase &c : kCases) {
    char buffer[64];
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_TRUE(Core_FormatDate(c.seconds, c.flags, buffer, sizeof(buffer)))
        << c.seconds << " " << c.flags;
    EXPECT_STREQ(buffer, c.expected) << c.seconds << " flags 0x" << std::hex << c.flags;
  }
}

TEST(FormatDateTest, Failures) {
  char buffer[64] = "old";
  EXPECT_FALSE(Core_FormatDate(-1, CORE_DATE_ISO8601, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  strcpy(buffer, "old");
  EXPECT_FALSE(Core_FormatDate(NAN, CORE_DATE_RFC1123, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "");
  // A text that does not fit is never handed out cut: it may become a name.
  char small[29];
  EXPECT_FALSE(Core_FormatDate(951782400, CORE_DATE_RFC1123, small, sizeof(small)));
  EXPECT_STREQ(small, "");
  char exact[30];
  EXPECT_TRUE(Core_FormatDate(951782400, CORE_DATE_RFC1123, exact, sizeof(exact)));
  EXPECT_STREQ(exact, "Tue, 29 Feb 2000 00:00:00 GMT");
  char tiny[5];
  EXPECT_FALSE(Core_FormatDate(784111777, CORE_DATE_MONTH | CORE_DATE_DAY | CORE_DATE_YEAR,
                               tiny, sizeof(tiny)));
  EXPECT_STREQ(tiny, "");
  EXPECT_FALSE(Core_FormatDate(0, CORE_DATE_ISO8601, buffer, 0));
}

TEST(FormatDateTest, NullBufferAborts) {
  EXPECT_DEATH(Core_FormatDate(0, CORE_DATE_ISO8601, nullptr, 10), "Pointer is NULL");
}

struct DurationCase {
  double seconds;
  int32_t flags;
  const char *expected;
};

TEST(FormatDurationTest, Texts) {
  const int32_t S = CORE_DURATION_SHORTNAMES;
  const DurationCase kCases[] = {
      {1.6, CORE_DURATION_SECONDS | CORE_DURATION_MILLISECONDS | S, "1s 0600ms"},
      // Milliseconds come out exact for fractions that binary cannot hold.
      {1.7, CORE_DURATION_SECONDS | CORE_DURATION_MILLISECONDS | S, "1s 0700ms"},
      {3661, CORE_DURATION_HOURS | CORE_DURATION_SECONDS | S, "1h  1s"},
      {3661, CORE_DURATION_HOURS | CORE_DURATION_SECONDS | CORE_DURATION_TOTALS | S, "1h 61s"},
      {3661, CORE_DURATION_HOURS | CORE_DURATION_SECONDS, "1  1"},
      {3661, CORE_DURATION_HOURS | CORE_DURATION_MINUTES | CORE_DURATION_SECONDS | S |
                 CORE_DURATION_ZEROPAD,
       "01h 01m 01s"},
      {0, CORE_DURATION_STATUS, ""},
      {0, CORE_DURATION_SECONDS | CORE_DURATION_SHOWZERO | S, "0s"},
      {0.5, CORE_DURATION_SECONDS | CORE_DURATION_MILLISECONDS | CORE_DURATION_SHOWZERO | S,
       "0s 0500ms"},
      {-5, CORE_DURATION_STATUS, ""},
      {-5, CORE_DURATION_SECONDS | CORE_DURATION_SHOWZERO | S, "0s"},
      {NAN, CORE_DURATION_STATUS, ""},
      {121, CORE_DURATION_MINUTES | CORE_DURATION_SECONDS | CORE_DURATION_LONGNAMES,
       "2 minutes  1 second"},
      {7200, CORE_DURATION_HOURS | CORE_DURATION_LONGNAMES, "2 hours"},
      {86400, CORE_DURATION_DAYS | CORE_DURATION_LONGNAMES, "1 day"},
      {0.001, CORE_DURATION_MILLISECONDS | CORE_DURATION_LONGNAMES, "0001 millisecond"},
      {604800 * 2, CORE_DURATION_WEEKS | CORE_DURATION_LONGNAMES, "2 weeks"},
      // Long names win over short ones.
      {60, CORE_DURATION_MINUTES | CORE_DURATION_LONGNAMES | S, "1 minute"},
      {3 * 86400, CORE_DURATION_DAYS | S, "3d"},
      {12 * 86400, CORE_DURATION_DAYS | S, "5d"}, // days within the week
      {694800, CORE_DURATION_STATUS, "1w 1d  1h"},
      {90061.25, CORE_DURATION_STATUS, "1d  1h  1m  1s 0250ms"},
      {694861.5, CORE_DURATION_STATUS | CORE_DURATION_TWOUNITS, "1w 1d  1h"},
      {3661.5, CORE_DURATION_STATUS | CORE_DURATION_TWOUNITS, "1h  1m"},
      // Totals carry each unselected unit into the next smaller one.
      {8 * 86400, CORE_DURATION_DAYS | CORE_DURATION_TOTALS | S, "8d"},
      {2 * 86400, CORE_DURATION_HOURS | CORE_DURATION_TOTALS | S, "48h"},
      {90, CORE_DURATION_SECONDS | CORE_DURATION_TOTALS | S, "90s"},
      {1.25, CORE_DURATION_MILLISECONDS | CORE_DURATION_TOTALS | S, "1250ms"},
      {3 * 604800 + 5, CORE_DURATION_WEEKS | CORE_DURATION_SECONDS | CORE_DURATION_TOTALS | S,
       "3w  5s"},
      {1e300, CORE_DURATION_WEEKS | S, "14892855w"},
  };
  for (const DurationCase &c : kCases) {
    char buffer[128];
    memset(buffer, 'x', sizeof(buffer));
    EXPECT_TRUE(Core_FormatDuration(c.seconds, c.flags, buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, c.expected) << c.seconds << " flags 0x" << std::hex << c.flags;
  }
}

TEST(FormatDurationTest, SmallBufferStaysTerminated) {
  char buffer[6];
  EXPECT_TRUE(Core_FormatDuration(90061.25, CORE_DURATION_STATUS, buffer, sizeof(buffer)));
  EXPECT_LT(strlen(buffer), sizeof(buffer));
  EXPECT_STREQ(buffer, "1d  1"); // a status text may be cut
}

TEST(ParseDateTest, HttpForms) {
  struct {
    const char *text;
    double expected;
  } kCases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},  // RFC 1123
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777}, // RFC 850
      {"Sun Nov  6 08:49:37 1994", 784111777},       // asctime
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Tue, 19 Jan 2038 03:14:08 GMT", 2147483648},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"not a date", 0},
      {"", 0},
      {"32 Foo 1994 25:61:99", 0},
  };
  for (const auto &c : kCases) EXPECT_EQ(Core_ParseDate(c.text), c.expected) << c.text;
}

TEST(ParseDateTest, RoundTripsOwnText) {
  char buffer[64];
  const double kTimes[] = {951782400, 1700000000, 4107542400};
  for (double t : kTimes) {
    ASSERT_TRUE(Core_FormatDate(t, CORE_DATE_RFC1123, buffer, sizeof(buffer)));
    EXPECT_EQ(Core_ParseDate(buffer), t) << buffer;
    ASSERT_TRUE(Core_FormatDate(t, CORE_DATE_RFC850, buffer, sizeof(buffer)));
    if (t < 4102444800) { // two-digit years stop at 2069
      EXPECT_EQ(Core_ParseDate(buffer), t) << buffer;
    }
  }
}

TEST(ParseDateTest, NullAborts) {
  EXPECT_DEATH(Core_ParseDate(nullptr), "Pointer is NULL");
}

} // namespace
