// Cross-thread hand-over: producers post 1M events that the owner thread runs,
// through the event queue and through a mutex + std::deque baseline that wakes
// its consumer with a condition variable the same way. Both run in the same
// process, repetitions interleaved; the summary gives the queue's throughput
// as a share of the baseline's (goal: 0.8x or more).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/side_by_side.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/thread.h"

namespace {

constexpr int64_t kEvents = 1000000;

// The host's default allocator, and the main thread's modules, set up once on
// the thread that runs the benchmarks.
bool SetUpOnce() {
  static const bool ready = [] {
    Memory_InitMode(MEMORY_MODE_GUARDED);
    Thread_Init();
    EventQueue_InitGlobal();
    return true;
  }();
  return ready;
}

struct Sink {
  int64_t runs = 0;
  int64_t sum = 0;
};

void CountEvent(void *context, void *data) {
  auto *sink = static_cast<Sink *>(context);
  int64_t value;
  std::memcpy(&value, data, sizeof(value));
  sink->runs++;
  sink->sum += value;
}

void BM_EventQueue_CrossThread(benchmark::State &state) {
  SetUpOnce();
  const int producers = static_cast<int>(state.range(0));
  const int64_t each = kEvents / producers;
  for (auto _ : state) {
    Sink sink;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
      threads.emplace_back([&sink, each] {
        for (int64_t i = 0; i < each; i++)
          EventQueue_Post(nullptr, &sink, &i, sizeof(i), CountEvent, __FILE__, __LINE__);
      });
    }
    // The owner: flush, and sleep on the main wake signal when nothing came.
    while (sink.runs < each * producers) {
      int64_t before = sink.runs;
      EventQueue_Flush(nullptr);
      if (sink.runs == before) Thread_WaitForWake(1);
    }
    for (auto &thread : threads) thread.join();
    benchmark::DoNotOptimize(sink.sum);
  }
  state.SetItemsProcessed(state.iterations() * each * producers);
}

// The baseline: the same record (function, context, 64 data bytes) in a
// std::deque under a mutex; the consumer takes the whole deque at once.
struct Item {
  void (*function)(void *, void *);
  void *context;
  alignas(16) uint8_t data[64];
};

struct Baseline {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<Item> items;
};

void BM_DequeBaseline_CrossThread(benchmark::State &state) {
  const int producers = static_cast<int>(state.range(0));
  const int64_t each = kEvents / producers;
  for (auto _ : state) {
    Sink sink;
    Baseline baseline;
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
      threads.emplace_back([&sink, &baseline, each] {
        for (int64_t i = 0; i < each; i++) {
          Item item{CountEvent, &sink, {}};
          std::memcpy(item.data, &i, sizeof(i));
          {
            std::lock_guard guard(baseline.lock);
            baseline.items.push_back(item);
          }
          baseline.wake.notify_one();
        }
      });
    }
    std::deque<Item> batch;
    while (sink.runs < each * producers) {
      {
        std::unique_lock lock(baseline.lock);
        if (baseline.items.empty())
          baseline.wake.wait_for(lock, std::chrono::milliseconds(1));
        batch.swap(baseline.items);
      }
      for (Item &item : batch) item.function(item.context, item.data);
      batch.clear();
    }
    for (auto &thread : threads) thread.join();
    benchmark::DoNotOptimize(sink.sum);
  }
  state.SetItemsProcessed(state.iterations() * each * producers);
}

// The argument is the number of producer threads.
BENCHMARK(BM_EventQueue_CrossThread)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DequeBaseline_CrossThread)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Nothing to share beyond the modules SetUpOnce brings up.
struct Site {};
Site *g_site = nullptr;

class RatioReporter : public SideBySideReporter {
public:
  void PrintSummary() override {
    std::printf("\n");
    for (const char *producers : {"1", "4"}) {
      double ours = 0, peer = 0;
      if (!Pair(std::string("BM_EventQueue_CrossThread/") + producers,
                std::string("BM_DequeBaseline_CrossThread/") + producers, &ours, &peer))
        continue;
      std::printf("%s producer(s): event queue %.1f ms, mutex + deque %.1f ms (medians): %.2fx "
                  "the baseline's throughput (goal: 0.8x or more)\n",
                  producers, ours, peer, peer / ours);
    }
  }
};

} // namespace

int main(int argc, char **argv) {
  RatioReporter reporter;
  return SideBySide_Main(argc, argv, 5, &g_site, &reporter);
}
