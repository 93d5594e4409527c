// The monotonic clock as content storage reads it. Production code leaves
// the function alone (the system's monotonic clock); a test installs one
// that runs ahead, so that retry and stall times can be reached without
// waiting for them. Everything scheduled on an event queue is scheduled by
// delay, never by an absolute time of this clock, so a clock that runs ahead
// does not hold events back.
#pragma once

typedef double (*StorageClockFunction)();

// Seconds; the installed function or Time_GetMonotonicSeconds.
double StorageClock_Now();
// NULL restores the system's clock.
void StorageClock_SetFunction(StorageClockFunction function);
