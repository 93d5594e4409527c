// Macro expansion of a configuration tree: String_ExpandDictionary over 10,000
// String items (100 sections of 100), reported per item. Three mixes: plain
// values only (the scan that finds nothing to do), a typical configuration
// where one value in four holds macros, and every value holding macros that
// nest and reach the directory table, the string functions and the caller's
// resolver. Expanding a single text shows the cost of one call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/str.h"

namespace {

const bool g_guarded = Memory_InitMode(MEMORY_MODE_GUARDED);

bool Resolve(void *, const char *name, const char *arguments, char *out, int32_t size) {
  (void)arguments;
  if (String_EqualsIgnoreCase(name, "AppName")) return String_Copy(out, "Sample App", size) < size;
  if (String_EqualsIgnoreCase(name, "Channel")) return String_Copy(out, "stable", size) < size;
  return false;
}

const char *const kMacroValues[] = {
    "{UserAppData}Kavrel Works/{AppName}/cache",
    "https://example.com/{Lower:{Channel}}/{AppName}/manifest.json",
    "{If:{Equals:{Channel},stable},release,beta}-{Math:add,41,1}",
    "{PathJoin:{Temp},{Replace: ,_,{AppName}}}",
};

// Every fourth value (or every value, or none) holds macros.
Dictionary *BuildTree(int every) {
  Dictionary *root = Dictionary_Create();
  char key[32];
  char text[128];
  for (int s = 0; s < 100; s++) {
    std::snprintf(key, sizeof(key), "section%03d", s);
    Dictionary *section = nullptr;
    DictionaryItem *item = nullptr;
    Dictionary_AppendItem(root, key, &item);
    Dictionary_ItemSetKind(root, item, DICTIONARY_KIND_DICTIONARY);
    Dictionary_ItemGetChild(root, item, &section);
    for (int i = 0; i < 100; i++) {
      std::snprintf(key, sizeof(key), "value%03d", i);
      DictionaryItem *value = nullptr;
      Dictionary_AppendItem(section, key, &value);
      Dictionary_ItemSetKind(section, value, DICTIONARY_KIND_STRING);
      if (every > 0 && i % every == 0) {
        Dictionary_ItemSetString(section, value, kMacroValues[(s + i) % 4]);
      } else {
        std::snprintf(text, sizeof(text), "plain configuration text number %d.%d", s, i);
        Dictionary_ItemSetString(section, value, text);
      }
    }
  }
  return root;
}

void ExpandTree(benchmark::State &state) {
  int every = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Dictionary *root = BuildTree(every);
    state.ResumeTiming();
    String_ExpandDictionary(root, nullptr, Resolve);
    state.PauseTiming();
    Dictionary_Release(&root);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  // Seconds per item.
  state.counters["per_item"] = benchmark::Counter(
      10000, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(ExpandTree)->Arg(0)->Arg(4)->Arg(1)->ArgName("macro_every")->Unit(benchmark::kMillisecond);

void ExpandOneText(benchmark::State &state) {
  const char *source = kMacroValues[state.range(0)];
  char text[1024];
  for (auto _ : state) {
    std::strcpy(text, source);
    benchmark::DoNotOptimize(String_Expand(text, sizeof(text), nullptr, Resolve));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ExpandOneText)->DenseRange(0, 3);

} // namespace

BENCHMARK_MAIN();
