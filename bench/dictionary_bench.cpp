// Dictionary look-up, insert and merge at 1k, 10k and 100k keys on one level,
// against std::unordered_map and nlohmann::json on the same keys and values.
//
// A Dictionary level is a linked list without hashing: look-ups walk the
// level, and merging looks each source key up in the target. These figures
// show what that costs at sizes documents and configurations can reach.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"

namespace {

// The memory layer as the program runs it: guarded blocks.
const bool g_guarded = Memory_InitMode(MEMORY_MODE_GUARDED);

const std::vector<std::string> &Keys(int64_t count, int64_t offset = 0) {
  static std::unordered_map<int64_t, std::vector<std::string>> cache;
  int64_t id = count * 1000003 + offset;
  auto found = cache.find(id);
  if (found != cache.end()) return found->second;
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(count));
  char text[32];
  for (int64_t i = 0; i < count; i++) {
    std::snprintf(text, sizeof(text), "key%08lld", static_cast<long long>(i + offset));
    keys.emplace_back(text);
  }
  return cache.emplace(id, std::move(keys)).first->second;
}

// Look-ups visit the keys in a scattered order, the same for every structure.
size_t Probe(size_t i, size_t count) { return (i * 7919) % count; }

Dictionary *BuildDictionary(const std::vector<std::string> &keys) {
  Dictionary *dict = Dictionary_Create();
  int64_t value = 0;
  for (const std::string &key : keys) Dictionary_AddInt64(dict, key.c_str(), value++, nullptr);
  return dict;
}

nlohmann::json BuildJson(const std::vector<std::string> &keys) {
  nlohmann::json json = nlohmann::json::object();
  int64_t value = 0;
  for (const std::string &key : keys) json[key] = value++;
  return json;
}

std::unordered_map<std::string, int64_t> BuildMap(const std::vector<std::string> &keys) {
  std::unordered_map<std::string, int64_t> map;
  int64_t value = 0;
  for (const std::string &key : keys) map[key] = value++;
  return map;
}

// ---- Look-up --------------------------------------------------------------------

void BM_LookupDictionary(benchmark::State &state) {
  const auto &keys = Keys(state.range(0));
  Dictionary *dict = BuildDictionary(keys);
  size_t i = 0;
  for (auto _ : state) {
    int64_t value = 0;
    benchmark::DoNotOptimize(
        Dictionary_GetInt64(dict, keys[Probe(i++, keys.size())].c_str(), &value));
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  Dictionary_Release(&dict);
}

// The same look-up through a one-key path, as configuration readers do.
void BM_LookupDictionaryPath(benchmark::State &state) {
  const auto &keys = Keys(state.range(0));
  Dictionary *dict = BuildDictionary(keys);
  size_t i = 0;
  for (auto _ : state) {
    int64_t value = 0;
    benchmark::DoNotOptimize(
        Dictionary_GetInt64Path(dict, keys[Probe(i++, keys.size())].c_str(), &value));
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  Dictionary_Release(&dict);
}

void BM_LookupUnorderedMap(benchmark::State &state) {
  const auto &keys = Keys(state.range(0));
  auto map = BuildMap(keys);
  size_t i = 0;
  for (auto _ : state) {
    auto found = map.find(keys[Probe(i++, keys.size())]);
    benchmark::DoNotOptimize(found->second);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LookupJson(benchmark::State &state) {
  const auto &keys = Keys(state.range(0));
  nlohmann::json json = BuildJson(keys);
  size_t i = 0;
  for (auto _ : state) {
    auto found = json.find(keys[Probe(i++, keys.size())]);
    benchmark::DoNotOptimize(found->get<int64_t>());
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- Insert (one whole level per iteration) ---------------------------------------

// Appending new keys: no look-up (duplicate keys are allowed by default).
void BM_InsertDictionaryAppend(benchmark::State &state) {
  const auto &keys = Keys(state.range(0));
  for (auto _ : state) {
    Dictionary *dict = BuildDictionary(keys);
    benchmark::DoNotOptimize(dict);
    Dictionary_Release(&dict);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Setting by key: each key is looked up first, as std::unordered_map and JSON do.
void BM_InsertDictionarySet(benchmark::State &state) {
  const auto &keys = Keys(state.range(0));
  for (auto _ : state) {
    Dictionary *dict = Dictionary_Create();
    int64_t value = 0;
    for (const std::string &key : keys) Dictionary_SetInt64(dict, key.c_str(), value++);
    benchmark::DoNotOptimize(dict);
    Dictionary_Release(&dict);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_InsertUnorderedMap(benchmark::State &state) {
  const auto &keys = Keys(state.range(0));
  for (auto _ : state) {
    auto map = BuildMap(keys);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_InsertJson(benchmark::State &state) {
  const auto &keys = Keys(state.range(0));
  for (auto _ : state) {
    nlohmann::json json = BuildJson(keys);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- Merge: N keys into N keys, half of them shared, overwriting -------------------

void BM_MergeDictionary(benchmark::State &state) {
  const int64_t count = state.range(0);
  const auto &target_keys = Keys(count);
  const auto &source_keys = Keys(count, count / 2);
  Dictionary *source = BuildDictionary(source_keys);
  for (auto _ : state) {
    state.PauseTiming();
    Dictionary *target = BuildDictionary(target_keys);
    state.ResumeTiming();
    Dictionary_Merge(target, source, DICTIONARY_MERGE_OVERWRITE);
    state.PauseTiming();
    Dictionary_Release(&target);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  Dictionary_Release(&source);
}

void BM_MergeUnorderedMap(benchmark::State &state) {
  const int64_t count = state.range(0);
  const auto source = BuildMap(Keys(count, count / 2));
  const auto &target_keys = Keys(count);
  for (auto _ : state) {
    state.PauseTiming();
    auto target = BuildMap(target_keys);
    state.ResumeTiming();
    for (const auto &entry : source) target[entry.first] = entry.second;
    benchmark::DoNotOptimize(target);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BM_MergeJson(benchmark::State &state) {
  const int64_t count = state.range(0);
  const nlohmann::json source = BuildJson(Keys(count, count / 2));
  const auto &target_keys = Keys(count);
  for (auto _ : state) {
    state.PauseTiming();
    nlohmann::json target = BuildJson(target_keys);
    state.ResumeTiming();
    target.update(source);
    benchmark::DoNotOptimize(target);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

#define SIZES ->Arg(1000)->Arg(10000)->Arg(100000)

BENCHMARK(BM_LookupDictionary) SIZES;
BENCHMARK(BM_LookupDictionaryPath) SIZES;
BENCHMARK(BM_LookupUnorderedMap) SIZES;
BENCHMARK(BM_LookupJson) SIZES;
BENCHMARK(BM_InsertDictionaryAppend) SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertDictionarySet) SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertUnorderedMap) SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertJson) SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeDictionary) SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeUnorderedMap) SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeJson) SIZES->Unit(benchmark::kMillisecond);

} // namespace
