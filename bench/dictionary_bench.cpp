// Dictionary look-up, insert and merge at 1k, 10k and 100k keys on one level,
// against std::unordered_map and nlohmann::json on the same keys and values.
//
// A Dictionary level is an ordered list with a key index beside it for large
// levels. These figures show what keyed look-ups, paths, inserts and merges
// cost at sizes documents and configurations can reach.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <array>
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

// ---- Depth-3 paths against three keyed look-ups ------------------------------------

// A tree with N keys on each of three levels: two items of the first and second
// level hold a level of N keys, every other item a number. Paths go through
// those and end on a scattered key of the third level.
struct Tree {
  Dictionary *root = nullptr;
  std::vector<std::string> hubs;
  std::vector<std::string> paths;                // "hub.hub.leaf"
  std::vector<std::array<std::string, 3>> steps; // the same keys one by one
};

void BuildLevel(Dictionary *dict, const std::vector<std::string> &keys,
                const std::vector<std::string> &hubs, int depth) {
  int64_t value = 0;
  for (const std::string &key : keys) {
    bool hub = depth < 2 && (key == hubs[0] || key == hubs[1]);
    if (!hub) {
      Dictionary_AddInt64(dict, key.c_str(), value++, nullptr);
      continue;
    }
    Dictionary *child = nullptr;
    Dictionary_AddDictionary(dict, key.c_str(), &child, nullptr);
    BuildLevel(child, keys, hubs, depth + 1);
  }
}

Tree &TreeOf(int64_t count) {
  static std::unordered_map<int64_t, Tree> cache;
  auto found = cache.find(count);
  if (found != cache.end()) return found->second;
  const auto &keys = Keys(count);
  Tree tree;
  tree.hubs = {keys[static_cast<size_t>(count / 3)], keys[static_cast<size_t>(2 * count / 3)]};
  tree.root = Dictionary_Create();
  BuildLevel(tree.root, keys, tree.hubs, 0);
  for (size_t i = 0; i < 4096; i++) {
    const std::string &a = tree.hubs[i % 2];
    const std::string &b = tree.hubs[(i / 2) % 2];
    const std::string &c = keys[Probe(i, keys.size())];
    tree.paths.push_back(a + "." + b + "." + c);
    tree.steps.push_back({a, b, c});
  }
  // The first look-up on a large level builds its key index: not timed here.
  int64_t value = 0;
  for (const std::string &path : tree.paths) Dictionary_GetInt64Path(tree.root, path.c_str(), &value);
  return cache.emplace(count, std::move(tree)).first->second;
}

void BM_Depth3Path(benchmark::State &state) {
  Tree &tree = TreeOf(state.range(0));
  size_t i = 0;
  int64_t missed = 0; // must stay 0: every path names a number
  for (auto _ : state) {
    int64_t value = 0;
    bool ok =
        Dictionary_GetInt64Path(tree.root, tree.paths[i++ % tree.paths.size()].c_str(), &value);
    missed += ok ? 0 : 1;
    benchmark::DoNotOptimize(value);
  }
  state.counters["missed"] = static_cast<double>(missed);
  state.SetItemsProcessed(state.iterations());
}

// The peer: the same item reached by three keyed look-ups, one per level.
void BM_Depth3ThreeKeys(benchmark::State &state) {
  Tree &tree = TreeOf(state.range(0));
  size_t i = 0;
  int64_t missed = 0; // must stay 0: every path names a number
  for (auto _ : state) {
    const auto &step = tree.steps[i++ % tree.steps.size()];
    Dictionary *first = nullptr;
    Dictionary *second = nullptr;
    DictionaryItem *item = nullptr;
    int64_t value = 0;
    bool ok = Dictionary_FindItem(tree.root, step[0].c_str(), nullptr, &item) &&
              Dictionary_ItemGetChild(tree.root, item, &first) &&
              Dictionary_FindItem(first, step[1].c_str(), nullptr, &item) &&
              Dictionary_ItemGetChild(first, item, &second) &&
              Dictionary_GetInt64(second, step[2].c_str(), &value);
    missed += ok ? 0 : 1;
    benchmark::DoNotOptimize(value);
  }
  state.counters["missed"] = static_cast<double>(missed);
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
BENCHMARK(BM_Depth3Path) SIZES;
BENCHMARK(BM_Depth3ThreeKeys) SIZES;
BENCHMARK(BM_LookupJson) SIZES;
BENCHMARK(BM_InsertDictionaryAppend) SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertDictionarySet) SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertUnorderedMap) SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertJson) SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeDictionary) SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeUnorderedMap) SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeJson) SIZES->Unit(benchmark::kMillisecond);

} // namespace
