// The clocks over clock_gettime and the C runtime's local time.
#include "core/linux/clock.h"

#include <cmath>
#include <ctime>

#include "core/core.h"

static const char kModule[] = "core/linux/clock";

uint64_t Time_GetTickCount() {
  struct timespec now;
  // CLOCK_MONOTONIC never jumps with the wall clock, so time-outs stay true.
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) KVT_ABORT("Unable to read the monotonic clock");
  return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

double Time_GetMonotonicSeconds() {
  return (double)Time_GetTickCount() / 1000.0;
}

double Time_GetUnixSeconds() {
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) KVT_ABORT("Unable to read the system clock");
  return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

double Time_GetLocalSeconds(CoreDate *date) {
  double unix_seconds = Time_GetUnixSeconds();
  double whole = std::floor(unix_seconds);
  time_t seconds = (time_t)whole;
  struct tm local;
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  CoreDate result = {local.tm_sec,  local.tm_min,  local.tm_hour,
                     local.tm_mday, local.tm_mon,  local.tm_year,
                     local.tm_wday, local.tm_yday, local.tm_isdst};
  if (date != nullptr) *date = result;
  return Core_DateToTime(&result) + (unix_seconds - whole);
}
