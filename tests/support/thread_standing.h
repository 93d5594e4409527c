// How a thread of this process stands, from /proc: lets a test wait until
// another thread sits in a blocking wait instead of guessing how long that
// takes.
#pragma once

#include <cstdint>

struct ThreadStanding {
  char state = '?';   // the scheduler state: 'S' while blocked in a wait
  long switches = -1; // times switched out so far, -1 when unknown
};

ThreadStanding ReadThreadStanding(uint32_t tid);
