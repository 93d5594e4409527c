// Processor features from cpuid (see the header).
#include "core/cpu.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cstdint>

namespace {

struct CpuFeatures {
  bool pair_exchange = false;
  bool mulx_adx = false;
  bool multishift = false;
};

#if defined(__x86_64__)
// The state components the system must save for EVEX code: SSE, AVX, the
// opmask registers and both halves of the upper ZMM state (XCR0 bits 1, 2, 5-7).
constexpr uint32_t kAvx512State = 0xE6;

uint32_t EnabledState() {
  uint32_t low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return low;
}

CpuFeatures Detect() {
  CpuFeatures features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return features;
  features.pair_exchange = (ecx & bit_CMPXCHG16B) != 0;
  bool saves_state = (ecx & bit_OSXSAVE) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return features;
  features.mulx_adx = (ebx & bit_BMI2) != 0 && (ebx & bit_ADX) != 0;
  features.multishift = saves_state && (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512VL) != 0 &&
                        (ecx & bit_AVX512VBMI) != 0 && (EnabledState() & kAvx512State) == kAvx512State;
  return features;
}
#else
CpuFeatures Detect() { return {}; }
#endif

// Read on first use; a static's initialisation is thread-safe.
const CpuFeatures &Features() {
  static const CpuFeatures g_cpu = Detect();
  return g_cpu;
}

} // namespace

bool Cpu_HasPairExchange() { return Features().pair_exchange; }

bool Cpu_HasMulxAdx() { return Features().mulx_adx; }

bool Cpu_HasMultishift() { return Features().multishift; }
