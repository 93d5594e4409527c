// Dates and durations: conversion between UNIX time (double seconds since
// 1970-01-01 00:00 UTC) and a broken-down Gregorian date, the date texts of
// logs and HTTP headers, duration texts for status messages, and the parsing
// of HTTP date texts. Stateless; callable from any thread.
#pragma once

#include <cstdint>

// The nine fields of the C library's calendar-time record, in its order.
// The converters here fill and read the first six only and leave the rest 0.
struct CoreDate {
  int32_t Second;     // 0 to 59
  int32_t Minute;     // 0 to 59
  int32_t Hour;       // 0 to 23
  int32_t Day;        // day of the month, 1 to 31
  int32_t Month;      // 0 to 11
  int32_t Year;       // years since 1900
  int32_t WeekDay;    // 0 = Sunday
  int32_t YearDay;    // 0 to 365
  int32_t IsDaylight; // daylight-saving flag
};

// Flags of Core_FormatDate. The first four select a fixed form (the first one
// set wins); otherwise the text is composed of the selected parts.
enum CoreDateFlag : int32_t {
  CORE_DATE_YEAR = 0x1,
  CORE_DATE_MONTH = 0x2,
  CORE_DATE_DAY = 0x8,
  CORE_DATE_HOURS = 0x10,
  CORE_DATE_MINUTES = 0x20,
  CORE_DATE_SECONDS = 0x40,
  CORE_DATE_FRACTION = 0x80,  // seconds with their fraction
  CORE_DATE_SHORT = 0x2000,   // minimal digits, two-digit year
  CORE_DATE_SHORTGMT = 0x10000000, // "Sun, 06 Nov 94 08:49:37 GMT"
  CORE_DATE_RFC850 = 0x20000000,   // "Sunday, 06-Nov-94 08:49:37 GMT"
  CORE_DATE_RFC1123 = 0x40000000,  // "Sun, 06 Nov 1994 08:49:37 GMT"
  CORE_DATE_ISO8601 = INT32_MIN,   // bit 31: "1994-11-06T08:49:37.000Z"
};

// Flags of Core_FormatDuration.
enum CoreDurationFlag : int32_t {
  CORE_DURATION_WEEKS = 0x4,
  CORE_DURATION_DAYS = 0x8,
  CORE_DURATION_HOURS = 0x10,
  CORE_DURATION_MINUTES = 0x20,
  CORE_DURATION_SECONDS = 0x40,
  CORE_DURATION_MILLISECONDS = 0x80,
  CORE_DURATION_SHORTNAMES = 0x100, // "w", "d", "h", "m", "s", "ms"
  CORE_DURATION_LONGNAMES = 0x200,  // " week", " weeks", ...
  CORE_DURATION_SHOWZERO = 0x400,   // write units whose value is 0
  CORE_DURATION_TOTALS = 0x800,     // carry unselected units into smaller ones
  CORE_DURATION_ZEROPAD = 0x1000,   // pad numbers with zeros instead of blanks
  CORE_DURATION_TWOUNITS = 0x2000,  // at most two units after the weeks
  CORE_DURATION_STATUS = 0x1FC,     // weeks to milliseconds, short names
};

// The UTC date of a UNIX time; false for a NULL record or a negative time.
bool Core_TimeToDate(double seconds, CoreDate *date);
// The UNIX time of a date record read as UTC.
double Core_DateToTime(const CoreDate *date);
// The UTC date of a UNIX time; the fraction of the last second goes to
// *fraction when given. A negative (or unrepresentable) time gives all zeros.
CoreDate Core_SecondsToDate(double seconds, double *fraction);
// The UNIX time of a UTC date given by its parts (month 1 to 12).
double Core_DateToSeconds(int32_t hour, int32_t minute, double second, int32_t month, int32_t day,
                          int32_t year);
// 0 (Sunday) to 6 for a date (month 1 to 12).
int32_t Core_DayOfWeek(int32_t month, int32_t day, int32_t year);

// Writes the UTC date text of a UNIX time (CoreDateFlag). False, with an
// empty buffer, for a negative time or a text that does not fit.
bool Core_FormatDate(double seconds, int32_t flags, char *buffer, int32_t size);
// Writes a duration text (CoreDurationFlag). Always true.
bool Core_FormatDuration(double seconds, int32_t flags, char *buffer, int32_t size);
// The UNIX time of an HTTP date text (RFC 1123, RFC 850, asctime and other
// forms); 0 when it cannot be parsed. A NULL text aborts.
double Core_ParseDate(const char *text);
