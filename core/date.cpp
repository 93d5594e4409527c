// Calendar conversion, date and duration texts, and HTTP date parsing.
#include "core/date.h"

#include <curl/curl.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/core.h"

static const char kModule[] = "core/core";

namespace {

// The largest time the converters accept: the limit of exact integers in a
// double, which keeps every year inside the 32-bit field.
constexpr double kMaxSeconds = 9007199254740992.0;
constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kYearSeconds = 365 * kDaySeconds;
constexpr int64_t kLeapYearSeconds = 366 * kDaySeconds;
// Any 400 consecutive Gregorian years hold exactly 97 leap days.
constexpr int64_t kCycleSeconds = (400 * 365 + 97) * kDaySeconds;

const int32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
const int32_t kWeekdayOffsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
const char *const kShortWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kLongWeekdays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
const char *const kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsLeapYear(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Leap years from year 1 up to and including the given year.
int64_t LeapYearsThrough(int64_t year) {
  return year / 4 - year / 100 + year / 400;
}

bool IsValidTime(double seconds) {
  return seconds >= 0 && seconds <= kMaxSeconds; // false for NaN too
}

// Appends formatted text to a caller's buffer; remembers when it did not fit.
struct TextBuilder {
  char *buffer;
  int32_t size;
  int32_t length;
  bool overflow;

  void Append(const char *format, ...) {
    if (overflow) return;
    va_list args;
    va_start(args, format);
    int written = vsnprintf(buffer + length, (size_t)(size - length), format, args);
    va_end(args);
    if (written < 0 || written >= size - length) {
      overflow = true;
      buffer[length] = '\0';
      return;
    }
    length += written;
  }
};

// Seconds with their fraction cut to whole milliseconds: rounding to three
// decimals must never turn 59.9996 into "60.000".
double SecondsToMilliseconds(int32_t second, double fraction) {
  return second + std::floor(fraction * 1000.0) / 1000.0;
}

void FormatComposed(TextBuilder *text, const CoreDate &date, double fraction, int32_t flags) {
  bool is_short = (flags & CORE_DATE_SHORT) != 0;
  const char *number = is_short ? "%d" : "%.2d";
  int32_t year = date.Year + 1900;
  if (flags & CORE_DATE_MONTH) text->Append(number, date.Month + 1);
  if (flags & CORE_DATE_DAY) {
    if (text->length > 0) text->Append("/");
    text->Append(number, date.Day);
  }
  if (flags & CORE_DATE_YEAR) {
    if (text->length > 0) text->Append("/");
    if (is_short)
      text->Append("%.2d", year % 100);
    else
      text->Append("%d", year);
  }
  if ((flags & (CORE_DATE_HOURS | CORE_DATE_MINUTES | CORE_DATE_SECONDS)) && text->length > 0)
    text->Append(" ");
  if (flags & CORE_DATE_HOURS) text->Append(number, date.Hour);
  if (flags & CORE_DATE_MINUTES) {
    if (text->length > 0) text->Append(":");
    text->Append(number, date.Minute);
  }
  if (flags & CORE_DATE_SECONDS) {
    if (text->length > 0) text->Append(":");
    if (!(flags & CORE_DATE_FRACTION))
      text->Append(number, date.Second);
    else if (is_short)
      text->Append("%0.2g", date.Second + fraction);
    else
      text->Append("%02.3f", SecondsToMilliseconds(date.Second, fraction));
  }
}

} // namespace

CoreDate Core_SecondsToDate(double seconds, double *fraction) {
  CoreDate date = {};
  if (fraction != nullptr) *fraction = 0;
  if (!IsValidTime(seconds)) return date;
  double whole = std::floor(seconds);
  int64_t rest = (int64_t)whole;
  // Whole 400-year cycles first, so that far dates need no long walk.
  int64_t year = 1970 + 400 * (rest / kCycleSeconds);
  rest %= kCycleSeconds;
  for (;;) {
    int64_t length = IsLeapYear(year) ? kLeapYearSeconds : kYearSeconds;
    if (rest < length) break;
    rest -= length;
    year++;
  }
  int32_t month = 0;
  for (; month < 11; month++) {
    int64_t days = kMonthDays[month] + (month == 1 && IsLeapYear(year) ? 1 : 0);
    if (rest < days * kDaySeconds) break;
    rest -= days * kDaySeconds;
  }
  date.Day = (int32_t)(rest / kDaySeconds) + 1;
  rest %= kDaySeconds;
  date.Hour = (int32_t)(rest / 3600);
  date.Minute = (int32_t)(rest / 60 % 60);
  date.Second = (int32_t)(rest % 60);
  date.Month = month;
  date.Year = (int32_t)(year - 1900);
  if (fraction != nullptr) *fraction = seconds - whole;
  return date;
}

double Core_DateToSeconds(int32_t hour, int32_t minute, double second, int32_t month, int32_t day,
                          int32_t year) {
  // A month outside the calendar has no place in the tables: no time.
  if (month < 1 || month > 12) return 0;
  int64_t days = 0;
  if (year > 1970) days += (int64_t)(year - 1970) * 365 + LeapYearsThrough(year - 1) - LeapYearsThrough(1969);
  if (IsLeapYear(year) && month > 2) days += 1;
  days += kDaysBeforeMonth[month - 1];
  days += (int64_t)day - 1;
  int64_t whole = days * kDaySeconds + (int64_t)hour * 3600 + (int64_t)minute * 60;
  return (double)whole + second;
}

bool Core_TimeToDate(double seconds, CoreDate *date) {
  if (date == nullptr || !IsValidTime(seconds)) return false;
  *date = Core_SecondsToDate(seconds, nullptr);
  return true;
}

double Core_DateToTime(const CoreDate *date) {
  KVT_CHECK_POINTER(date);
  return Core_DateToSeconds(date->Hour, date->Minute, date->Second, date->Month + 1, date->Day,
                            date->Year + 1900);
}

int32_t Core_DayOfWeek(int32_t month, int32_t day, int32_t year) {
  if (month < 1 || month > 12) return 0;
  int64_t y = year;
  if (month < 3) y -= 1;
  int64_t weekday = (y + y / 4 - y / 100 + y / 400 + kWeekdayOffsets[month - 1] + day) % 7;
  return (int32_t)(weekday < 0 ? weekday + 7 : weekday);
}

bool Core_FormatDate(double seconds, int32_t flags, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(buffer);
  if (size <= 0) return false;
  buffer[0] = '\0';
  if (!IsValidTime(seconds)) return false;
  double fraction = 0;
  CoreDate date = Core_SecondsToDate(seconds, &fraction);
  int32_t year = date.Year + 1900;
  int32_t month = date.Month + 1;
  TextBuilder text = {buffer, size, 0, false};
  if (flags < 0) {
    text.Append("%.4d-%.2d-%.2dT%.2d:%.2d:%06.3fZ", year, month, date.Day, date.Hour, date.Minute,
                SecondsToMilliseconds(date.Second, fraction));
  } else if (flags & (CORE_DATE_SHORTGMT | CORE_DATE_RFC850 | CORE_DATE_RFC1123)) {
    int32_t weekday = Core_DayOfWeek(month, date.Day, year);
    const char *month_name = kShortMonths[date.Month];
    if (flags & CORE_DATE_SHORTGMT)
      text.Append("%s, %.2d %s %.2d %.2d:%.2d:%.2d GMT", kShortWeekdays[weekday], date.Day,
                  month_name, year % 100, date.Hour, date.Minute, date.Second);
    else if (flags & CORE_DATE_RFC850)
      text.Append("%s, %.2d-%s-%.2d %.2d:%.2d:%.2d GMT", kLongWeekdays[weekday], date.Day,
                  month_name, year % 100, date.Hour, date.Minute, date.Second);
    else
      text.Append("%s, %.2d %s %d %.2d:%.2d:%.2d GMT", kShortWeekdays[weekday], date.Day,
                  month_name, year, date.Hour, date.Minute, date.Second);
  } else {
    FormatComposed(&text, date, fraction, flags);
  }
  if (text.overflow) {
    // A cut date may end up in a file name: never hand one out.
    buffer[0] = '\0';
    return false;
  }
  return true;
}

namespace {

struct DurationUnit {
  int32_t flag;
  const char *singular;
  const char *plural;
  const char *short_name;
};

const DurationUnit kDurationUnits[6] = {
    {CORE_DURATION_WEEKS, " week", " weeks", "w"},
    {CORE_DURATION_DAYS, " day", " days", "d"},
    {CORE_DURATION_HOURS, " hour", " hours", "h"},
    {CORE_DURATION_MINUTES, " minute", " minutes", "m"},
    {CORE_DURATION_SECONDS, " second", " seconds", "s"},
    {CORE_DURATION_MILLISECONDS, " millisecond", " milliseconds", "ms"},
};

} // namespace

bool Core_FormatDuration(double seconds, int32_t flags, char *buffer, int32_t size) {
  KVT_CHECK_POINTER(buffer);
  if (size <= 0) return true;
  buffer[0] = '\0';
  // Negative (and NaN) durations count as 0; absurd ones are held to the
  // range where milliseconds stay exact.
  if (!(seconds > 0)) seconds = 0;
  if (seconds > kMaxSeconds / 1000) seconds = kMaxSeconds / 1000;
  // Milliseconds from the product, not from the fraction, so that 1.7 s
  // gives 700 ms and not 699.
  int64_t total_ms = (int64_t)(seconds * 1000.0);
  int64_t s = total_ms / 1000;
  int64_t values[6] = {s / 604800, s / 86400 % 7, s / 3600 % 24, s / 60 % 60, s % 60, total_ms % 1000};
  if (flags & CORE_DURATION_TOTALS) {
    static const int64_t kCarry[5] = {7, 24, 60, 60, 1000};
    for (int i = 0; i < 5; i++) {
      if (flags & kDurationUnits[i].flag) continue;
      values[i + 1] += values[i] * kCarry[i];
      values[i] = 0;
    }
  }
  TextBuilder text = {buffer, size, 0, false};
  bool zero_pad = (flags & CORE_DURATION_ZEROPAD) != 0;
  int written_after_weeks = 0;
  for (int i = 0; i < 6; i++) {
    const DurationUnit &unit = kDurationUnits[i];
    if (!(flags & unit.flag)) continue;
    if (values[i] <= 0 && !(flags & CORE_DURATION_SHOWZERO)) continue;
    if (i > 0 && (flags & CORE_DURATION_TWOUNITS) && written_after_weeks >= 2) continue;
    if (i == 1)
      text.Append("%lld", (long long)values[i]);
    else if (i == 5)
      text.Append("%04lld", (long long)values[i]);
    else
      text.Append(zero_pad ? "%02lld" : "%2lld", (long long)values[i]);
    if (flags & CORE_DURATION_LONGNAMES)
      text.Append("%s", values[i] == 1 ? unit.singular : unit.plural);
    else if (flags & CORE_DURATION_SHORTNAMES)
      text.Append("%s", unit.short_name);
    text.Append(" ");
    if (i > 0) written_after_weeks++;
  }
  // Trim blanks at both ends (the padding of the first number, the last
  // separator).
  int32_t start = 0;
  while (buffer[start] == ' ') start++;
  int32_t end = (int32_t)strlen(buffer);
  while (end > start && buffer[end - 1] == ' ') end--;
  memmove(buffer, buffer + start, (size_t)(end - start));
  buffer[end - start] = '\0';
  return true;
}

double Core_ParseDate(const char *text) {
  KVT_CHECK_POINTER(text);
  time_t parsed = curl_getdate(text, nullptr);
  if (parsed == -1) return 0;
  double seconds = (double)parsed;
  if (seconds > kMaxSeconds) return 0;
  return seconds;
}
