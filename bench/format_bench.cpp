// The formatter against the C library's snprintf on representative formats:
// integers, strings with widths, a float, and a mixed log-like line.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "core/str.h"

namespace {

void BM_Integers_Format(benchmark::State &state) {
  char buffer[256];
  int32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        String_Format(buffer, sizeof(buffer), "%d %u %x %08X", i, 4000000000u, 0xBEEFu, i));
    i++;
  }
}
BENCHMARK(BM_Integers_Format);

void BM_Integers_Snprintf(benchmark::State &state) {
  char buffer[256];
  int32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        snprintf(buffer, sizeof(buffer), "%d %u %x %08X", i, 4000000000u, 0xBEEFu, i));
    i++;
  }
}
BENCHMARK(BM_Integers_Snprintf);

void BM_Strings_Format(benchmark::State &state) {
  char buffer[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(String_Format(buffer, sizeof(buffer), "[%-12s] [%20s] %.5s",
                                           "name", "right-aligned", "truncated text"));
  }
}
BENCHMARK(BM_Strings_Format);

void BM_Strings_Snprintf(benchmark::State &state) {
  char buffer[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(snprintf(buffer, sizeof(buffer), "[%-12s] [%20s] %.5s", "name",
                                      "right-aligned", "truncated text"));
  }
}
BENCHMARK(BM_Strings_Snprintf);

void BM_Float_Format(benchmark::State &state) {
  char buffer[256];
  double value = 3.14159265358979;
  for (auto _ : state) {
    benchmark::DoNotOptimize(String_Format(buffer, sizeof(buffer), "%.6f", value));
    value += 1.25;
  }
}
BENCHMARK(BM_Float_Format);

void BM_Float_Snprintf(benchmark::State &state) {
  char buffer[256];
  double value = 3.14159265358979;
  for (auto _ : state) {
    benchmark::DoNotOptimize(snprintf(buffer, sizeof(buffer), "%.6f", value));
    value += 1.25;
  }
}
BENCHMARK(BM_Float_Snprintf);

const char kLogLine[] = "Download %s: %lld of %lld bytes (%d%%) at %.1f KB/s, try %d/%d [LE: %d]";

void BM_LogLine_Format(benchmark::State &state) {
  char buffer[512];
  long long done = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(String_Format(buffer, sizeof(buffer), kLogLine,
                                           "https://example.org/files/package.zip", done,
                                           104857600LL, 42, 1532.7, 1, 20, 0));
    done += 4096;
  }
}
BENCHMARK(BM_LogLine_Format);

void BM_LogLine_Snprintf(benchmark::State &state) {
  char buffer[512];
  long long done = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(snprintf(buffer, sizeof(buffer), kLogLine,
                                      "https://example.org/files/package.zip", done, 104857600LL,
                                      42, 1532.7, 1, 20, 0));
    done += 4096;
  }
}
BENCHMARK(BM_LogLine_Snprintf);

}  // namespace
