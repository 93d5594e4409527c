// The guarded memory layer against bare mimalloc, on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <mimalloc.h>

// Both sides call the runtime through the GOT, as the memory layer does: where
// the linker happens to put PLT stubs then changes neither side's figures.
extern "C" {
void *mi_malloc(size_t size) noexcept __attribute__((noplt));
void mi_free(void *block) noexcept __attribute__((noplt));
}

#include <algorithm>
#include <barrier>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/core.h"

static const char kModule[] = "bench/memory";

namespace {

// The layer is put into guarded mode once, before any benchmark runs.
const bool g_guarded = Memory_InitMode(MEMORY_MODE_GUARDED);

void BM_GuardedAllocFree(benchmark::State &state) {
  const int64_t size = state.range(0);
  for (auto _ : state) {
    void *block = KVT_ALLOC(size, 0);
    benchmark::DoNotOptimize(block);
    KVT_FREE(block);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MimallocAllocFree(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *block = mi_malloc(size);
    benchmark::DoNotOptimize(block);
    mi_free(block);
  }
  state.SetItemsProcessed(state.iterations());
}

// A burst of live blocks, closer to how documents and dictionaries allocate.
void BM_GuardedBurst(benchmark::State &state) {
  const int64_t size = state.range(0);
  void *blocks[64];
  for (auto _ : state) {
    for (void *&block : blocks) block = KVT_ALLOC(size, 0);
    for (void *block : blocks) KVT_FREE(block);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

void BM_MimallocBurst(benchmark::State &state) {
  const size_t size = static_cast<size_t>(state.range(0));
  void *blocks[64];
  for (auto _ : state) {
    for (void *&block : blocks) block = mi_malloc(size);
    for (void *block : blocks) mi_free(block);
  }
  state.SetItemsProcessed(state.iterations() * 64);
}

// One barrier per thread count, made before any thread waits on it (the
// first call is outside the timed loop) and kept for the process's life.
std::barrier<> &SliceBarrier(int threads) {
  static std::mutex lock;
  static std::map<int, std::unique_ptr<std::barrier<>>> barriers;
  std::lock_guard guard(lock);
  std::unique_ptr<std::barrier<>> &barrier = barriers[threads];
  if (!barrier) barrier = std::make_unique<std::barrier<>>(threads);
  return *barrier;
}

// Both sides in alternating slices of one run: a change in the machine's load
// falls on both alike, and a slice that a preemption hit stays out of the
// median. With several threads, every thread runs the same side at once (a
// barrier between slices, outside the times): otherwise a side's figure
// depends on what the other threads run meanwhile, and the shorter side's
// slices mostly overlap the longer side's. Reports each side's median time
// per pair and their ratio (bare mimalloc's time over ours: 1 is parity),
// per thread.
template <typename Guarded, typename Bare>
void SideBySide(benchmark::State &state, int pairs_per_slice, Guarded guarded, Bare bare) {
  using Clock = std::chrono::steady_clock;
  std::barrier<> &barrier = SliceBarrier(state.threads());
  std::vector<double> ours, theirs;
  bool ours_first = true;
  for (auto _ : state) {
    barrier.arrive_and_wait();
    Clock::time_point start = Clock::now();
    if (ours_first) guarded(); else bare();
    Clock::time_point middle = Clock::now();
    barrier.arrive_and_wait();
    Clock::time_point restart = Clock::now();
    if (ours_first) bare(); else guarded();
    Clock::time_point end = Clock::now();
    double first = std::chrono::duration<double, std::nano>(middle - start).count();
    double second = std::chrono::duration<double, std::nano>(end - restart).count();
    ours.push_back(ours_first ? first : second);
    theirs.push_back(ours_first ? second : first);
    ours_first = !ours_first;
  }
  auto median = [](std::vector<double> &times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
  };
  double ours_ns = median(ours) / pairs_per_slice;
  double theirs_ns = median(theirs) / pairs_per_slice;
  state.counters["guarded_ns"] = benchmark::Counter(ours_ns, benchmark::Counter::kAvgThreads);
  state.counters["mimalloc_ns"] = benchmark::Counter(theirs_ns, benchmark::Counter::kAvgThreads);
  state.counters["ratio"] = benchmark::Counter(theirs_ns / ours_ns, benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations() * pairs_per_slice * 2);
}

constexpr int kSlicePairs = 2048;

// Guarded pairs of `size` bytes beside bare mimalloc pairs of `bare_size`.
void PairSlices(benchmark::State &state, int64_t size, size_t bare_size) {
  SideBySide(
      state, kSlicePairs,
      [size] {
        for (int i = 0; i < kSlicePairs; i++) {
          void *block = KVT_ALLOC(size, 0);
          benchmark::DoNotOptimize(block);
          KVT_FREE(block);
        }
      },
      [bare_size] {
        for (int i = 0; i < kSlicePairs; i++) {
          void *block = mi_malloc(bare_size);
          benchmark::DoNotOptimize(block);
          mi_free(block);
        }
      });
}

void BM_PairSideBySide(benchmark::State &state) {
  PairSlices(state, state.range(0), static_cast<size_t>(state.range(0)));
}

// The same pair against mimalloc asked for the runtime request a guarded
// block makes (32 bytes more): what the layer itself adds, apart from the
// size class the larger request falls into.
void BM_PairSameRequest(benchmark::State &state) {
  PairSlices(state, state.range(0), static_cast<size_t>(state.range(0) + 32));
}

void BM_BurstSideBySide(benchmark::State &state) {
  const int64_t size = state.range(0);
  constexpr int kBursts = kSlicePairs / 64;
  SideBySide(
      state, kBursts * 64,
      [size] {
        void *blocks[64];
        for (int n = 0; n < kBursts; n++) {
          for (void *&block : blocks) block = KVT_ALLOC(size, 0);
          benchmark::DoNotOptimize(blocks);
          for (void *block : blocks) KVT_FREE(block);
        }
      },
      [size] {
        void *blocks[64];
        for (int n = 0; n < kBursts; n++) {
          for (void *&block : blocks) block = mi_malloc(static_cast<size_t>(size));
          benchmark::DoNotOptimize(blocks);
          for (void *block : blocks) mi_free(block);
        }
      });
}

} // namespace

BENCHMARK(BM_GuardedAllocFree)->Arg(32)->Arg(1024)->Threads(1)->Threads(8);
// 64 and 1056 are the runtime requests of a guarded 32- and 1024-byte block:
// 1056 is past mimalloc's small-object limit (1 KiB) and takes its general path.
BENCHMARK(BM_MimallocAllocFree)->Arg(32)->Arg(64)->Arg(1024)->Arg(1056)->Threads(1)->Threads(8);
BENCHMARK(BM_GuardedBurst)->Arg(32)->Arg(1024)->Threads(1)->Threads(8);
BENCHMARK(BM_MimallocBurst)->Arg(32)->Arg(1024)->Threads(1)->Threads(8);
BENCHMARK(BM_PairSideBySide)->Arg(32)->Arg(1024)->Threads(1)->Threads(2)->Threads(4)->Threads(8);
BENCHMARK(BM_PairSameRequest)->Arg(32)->Arg(1024)->Threads(1)->Threads(8);
BENCHMARK(BM_BurstSideBySide)->Arg(32)->Arg(1024)->Threads(1)->Threads(8);
