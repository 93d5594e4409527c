// Writes through the registry's by-name operations on one root. Every write
// is one transaction on the root's SQLite database (WAL mode, synced only at
// checkpoints), so the cost of a write should not grow with the root: the
// distinct-value runs at 1k, 10k and 100k values and the 1k writes on top of
// a filled root show whether it does.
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

// Writes values first..first+count-1 as distinct values into one key.
bool WriteDistinct(int64_t first, int64_t count) {
  for (int64_t i = first; i < first + count; i++) {
    std::string name = "value" + std::to_string(i);
    if (!Registry_SetStringByName("default", "default", "machine", "Software\\Bench", name.c_str(),
                                  "some text of moderate length"))
      return false;
  }
  return true;
}

// N writes of distinct values into one key: the root grows to N values.
// The first write makes the root's database; removing it is not timed.
void BM_SetStringByName_Distinct(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      ScratchRoot root;
      state.ResumeTiming();
      if (!WriteDistinct(0, state.range(0))) state.SkipWithError("write failed");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SetStringByName_Distinct)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// 1k more distinct values into a key that holds N already (filled untimed).
void BM_SetStringByName_1kOnTopOf(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
      ScratchRoot root;
      if (!WriteDistinct(0, state.range(0))) state.SkipWithError("write failed");
      state.ResumeTiming();
      if (!WriteDistinct(state.range(0), 1000)) state.SkipWithError("write failed");
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SetStringByName_1kOnTopOf)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

// 10k writes that keep changing the same 10 values: the root stays small.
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
BENCHMARK(BM_SetStringByName_10kSmallTree)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->UseRealTime();

// 10k writes of a value that is already there: nothing is committed.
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
BENCHMARK(BM_SetStringByName_10kUnchanged)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->UseRealTime();

} // namespace

namespace {

// Enumerates a key of 10k values and 10k sub-keys by index, as callers walk
// them.
void BM_EnumValueAndKey_10k(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    {
    ScratchRoot root;
    RegistryKey *key = Registry_CreateKey(0, REGISTRY_CLASS_MACHINE, "Software\\Bench");
    std::string name = "v";
    for (int i = 0; i < 10000; i++) {
      name.resize(1);
      name += std::to_string(i);
      Registry_SetDword(key, name.c_str(), static_cast<uint32_t>(i));
      RegistryKey *sub = Registry_CreateKey(0, REGISTRY_CLASS_MACHINE, ("Software/Bench/" + name).c_str());
      if (sub != nullptr) Registry_CloseKey(&sub);
    }
    state.ResumeTiming();
    char found[64];
    uint32_t number = 0, type = 0;
    int32_t length = 0, values = 0, keys = 0;
    while (Registry_EnumValue(key, values, found, sizeof(found), &number, 4, &length, &type)) values++;
    while (Registry_EnumKey(key, keys, found, sizeof(found))) keys++;
    if (values != 10000 || keys != 10000) state.SkipWithError("enumeration incomplete");
    state.PauseTiming();
    Registry_CloseKey(&key);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 20000);
}
BENCHMARK(BM_EnumValueAndKey_10k)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
