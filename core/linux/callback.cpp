// The 16-byte compare-exchange (cmpxchg16b) for callback slots, detected
// once before main.
#include "core/linux/callback.h"

#include <atomic>

#include "core/core.h"
#include "core/cpu.h"

static const char kModule[] = "core/linux/callback";

namespace {

// -1 not determined yet, 0 not used, 1 used. Constant-initialised, so that it
// is valid even for callers that run in other static initialisers.
std::atomic<int> g_pairExchange{-1};

// Determines the answer before main, as the first caller would otherwise.
[[maybe_unused]] const bool g_detectedAtStart = Callback_HasPairExchange();

} // namespace

bool Callback_HasPairExchange() {
  int value = g_pairExchange.load(std::memory_order_acquire);
  if (value < 0) {
    int detected = Cpu_HasPairExchange() ? 1 : 0;
    int expected = -1;
    g_pairExchange.compare_exchange_strong(expected, detected, std::memory_order_acq_rel);
    value = g_pairExchange.load(std::memory_order_acquire);
  }
  return value == 1;
}

bool Callback_SetPairExchange(bool enabled) {
  bool previous = Callback_HasPairExchange();
  g_pairExchange.store(enabled && Cpu_HasPairExchange() ? 1 : 0, std::memory_order_release);
  return previous;
}

bool Callback_ExchangePair(volatile uint64_t *pair, uint64_t expected[2], const uint64_t desired[2]) {
  KVT_ASSERT((reinterpret_cast<intptr_t>(pair) & 15) == 0, "Unaligned value");
  bool stored;
  __asm__ __volatile__("lock cmpxchg16b %1"
                       : "=@ccz"(stored), "+m"(*(volatile unsigned __int128 *)pair),
                         "+a"(expected[0]), "+d"(expected[1])
                       : "b"(desired[0]), "c"(desired[1])
                       : "memory");
  return stored;
}

void Callback_ReadPair(volatile uint64_t *pair, uint64_t value[2]) {
  // A compare-exchange of zero with zero: either the pair was zero and stays
  // so, or the pair found comes back whole.
  static const uint64_t kZero[2] = {0, 0};
  value[0] = 0;
  value[1] = 0;
  Callback_ExchangePair(pair, value, kZero);
}
