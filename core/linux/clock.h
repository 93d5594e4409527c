// The two clocks of the system, as double seconds: a monotonic clock for
// time-outs, due times and elapsed times, and UNIX time for dates.
#pragma once

#include <cstdint>

#include "core/date.h"

// Seconds on the monotonic clock, millisecond resolution.
double Time_GetMonotonicSeconds();
// The monotonic clock in milliseconds.
uint64_t Time_GetTickCount();
// Seconds since 1970-01-01 00:00 UTC with the fraction the system clock gives.
double Time_GetUnixSeconds();
// The local wall-clock time counted as if it were UTC; the local date goes to
// *date when given. 0 when the conversion fails.
double Time_GetLocalSeconds(CoreDate *date);
