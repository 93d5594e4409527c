// This process's memory as the kernel counts it, for tests that bound what
// an operation may take.
#pragma once

#include <cstdint>

// A field of /proc/self/status ("VmRSS:", "VmHWM:") in bytes; -1 when absent.
int64_t ProcessMemory_StatusBytes(const char *field);
// Starts the peak ("VmHWM:") afresh from the current resident size.
void ProcessMemory_ResetPeak();
