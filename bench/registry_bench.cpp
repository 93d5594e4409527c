// Writes through the registry's by-name operations on one root. Every write
// that changes the tree replaces the root's whole tree file (lock, read when
// another process changed it, write, sync, rename), so the cost of a write
// grows with the tree.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "core/linux/platform.h"

namespace {

// A fresh machine folder under the temporary folder per run.
class ScratchRoot {
public:
  ScratchRoot() {
    char pattern[] = "/tmp/kvt-registry-bench-XXXXXX";
    folder_ = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    Registry_SetMachineDirectory(folder_.c_str());
  }
  ~ScratchRoot() {
    Registry_SetMachineDirectory(nullptr);
    Registry_Uninit();
    std::string command = "rm -rf '" + folder_ + "'";
    if (system(command.c_str()) != 0) {
    }
  }

private:
  std::string folder_;
};

// 10k writes of distinct values into one key: the tree grows to 10k values.
void BM_SetStringByName_10kDistinct(benchmark::State &state) {
  for (auto _ : state) {
    ScratchRoot root;
    for (int i = 0; i < 10000; i++) {
      std::string name = "value" + std::to_string(i);
      if (!Registry_SetStringByName("default", "default", "machine", "Software\\Bench",
                                    name.c_str(), "some text of moderate length"))
        state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_SetStringByName_10kDistinct)->Unit(benchmark::kMillisecond)->Iterations(1);

// 10k writes that keep changing the same 10 values: the tree stays small.
void BM_SetStringByName_10kSmallTree(benchmark::State &state) {
  for (auto _ : state) {
    ScratchRoot root;
    for (int i = 0; i < 10000; i++) {
      std::string name = "value" + std::to_string(i % 10);
      std::string text = "text " + std::to_string(i);
      if (!Registry_SetStringByName("default", "default", "machine", "Software\\Bench",
                                    name.c_str(), text.c_str()))
        state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_SetStringByName_10kSmallTree)->Unit(benchmark::kMillisecond)->Iterations(1);

// 10k writes of a value that is already there: nothing reaches the disk.
void BM_SetStringByName_10kUnchanged(benchmark::State &state) {
  for (auto _ : state) {
    ScratchRoot root;
    for (int i = 0; i < 10000; i++) {
      if (!Registry_SetStringByName("default", "default", "machine", "Software\\Bench", "same",
                                    "unchanged text"))
        state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_SetStringByName_10kUnchanged)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
