// The replaceable clock of content storage (see the header).
#include "base/storageclock.h"

#include <atomic>

#include "core/linux/clock.h"

namespace {
std::atomic<StorageClockFunction> g_clock{nullptr};
} // namespace

double StorageClock_Now() {
  StorageClockFunction function = g_clock.load(std::memory_order_acquire);
  return function != nullptr ? function() : Time_GetMonotonicSeconds();
}

void StorageClock_SetFunction(StorageClockFunction function) {
  g_clock.store(function, std::memory_order_release);
}
