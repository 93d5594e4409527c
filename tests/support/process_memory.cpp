/*
 * Finds a status line by its prefix and scales the kernel's kB figure to bytes; writing 5 to
 * clear_refs resets the peak.
 */
#include "tests/support/process_memory.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int64_t ProcessMemory_StatusBytes(const char *field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + strlen(field)) * 1024;
  return -1;
}

void ProcessMemory_ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
