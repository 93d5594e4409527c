// The wall clock in whole seconds as the system's precise clock reads it.
// time() reads the coarse clock, up to a tick behind the precise one, so a
// bound taken with it can fall a second short of a stamp made just after.
#pragma once

#include <time.h>

inline time_t WallClock_Seconds() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}
