// The guarded memory layer against bare mimalloc, on 1 and 8 threads.
#include <benchmark/benchmark.h>

#include <mimalloc.h>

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

} // namespace

BENCHMARK(BM_GuardedAllocFree)->Arg(32)->Arg(1024)->Threads(1)->Threads(8);
BENCHMARK(BM_MimallocAllocFree)->Arg(32)->Arg(1024)->Threads(1)->Threads(8);
BENCHMARK(BM_GuardedBurst)->Arg(32)->Arg(1024)->Threads(1)->Threads(8);
BENCHMARK(BM_MimallocBurst)->Arg(32)->Arg(1024)->Threads(1)->Threads(8);
