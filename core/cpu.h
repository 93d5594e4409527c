// What the processor offers beyond the x86-64 baseline, read from cpuid once.
// The compilers' own feature tests know different names (clang 14 has no
// "adx"), so the bits are read here for both.
#pragma once

// The 16-byte compare-exchange (cmpxchg16b).
bool Cpu_HasPairExchange();
// mulx (BMI2) and adcx/adox (ADX).
bool Cpu_HasMulxAdx();
// AVX-512 VBMI and VL, with the system saving the AVX-512 state.
bool Cpu_HasMultishift();
