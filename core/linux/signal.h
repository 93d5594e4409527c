// Signals: events that threads wait on, manual-reset (stays set for every
// waiter until reset) or auto-reset (one wait consumes it).
#pragma once

#include <cstdint>

struct Signal;

// A manual-reset signal, not set. NULL (logged) when the system refuses.
Signal *Signal_Create();
// Aborts for a NULL address or signal; frees the signal and clears *signal.
void Signal_Delete(Signal **signal);
// Switches the reset mode; a pending set is lost when the mode changes.
bool Signal_SetAutoReset(Signal *signal, bool auto_reset);
// Sets (true) or resets (false) the signal. False when the system call fails.
bool Signal_Set(Signal *signal, bool state, const char *file, int line);
// Whether the signal is set right now, read without its lock: a hint that a
// further set would add nothing. It orders nothing, so a setter that skips
// its set on it must publish its data by other means.
bool Signal_IsSet(Signal *signal);
// Waits up to timeout_ms (negative: no limit). *signalled tells whether the
// signal was taken; with a limit the result is false only when the wait
// itself failed (a time-out returns true).
bool Signal_Wait(Signal *signal, bool *signalled, int32_t timeout_ms, const char *file, int line);
