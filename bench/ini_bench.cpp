// Reading and rewriting INI files of the same size with many small sections
// and with a few large ones, and a many-section file at a quarter of the size.
//
// Reading finds or adds a section of the root for every header, and the
// rewrite finds the section of every header it keeps: the MB/s of the
// many-section files must match the few-section file and stay the same from
// 1 MB to 4 MB, or the cost per header grows with the sections read before it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/ini.h"
#include "core/nullstream.h"

namespace {

// The memory layer as the program runs it: guarded blocks.
const bool g_guarded = Memory_InitMode(MEMORY_MODE_GUARDED);

// A settings-like document of about megabytes MB, a header every
// pairs_per_section pairs (each key once in its section), a comment here and
// there.
std::string MakeDocument(int64_t megabytes, int64_t pairs_per_section) {
  const size_t target = static_cast<size_t>(megabytes) * 1024 * 1024;
  std::string out = "; generated settings\r\nversion = 3\r\n\r\n";
  char line[192];
  int64_t pair = 0;
  while (out.size() < target) {
    if (pair % pairs_per_section == 0) {
      std::snprintf(line, sizeof(line), "\r\n[component.%lld]\r\n",
                    static_cast<long long>(pair / pairs_per_section));
      out += line;
    }
    if (pair % 97 == 0) out += "; the values below are written by the installer\r\n";
    std::snprintf(line, sizeof(line), "option_%lld = C:\\\\Program Files\\\\Tool\\\\part-%lld.dat\r\n",
                  static_cast<long long>(pair % pairs_per_section), static_cast<long long>(pair));
    out += line;
    pair++;
  }
  return out;
}

// The document on disk, made once per shape and removed at exit.
struct Files {
  std::string dir;
  std::map<std::pair<int64_t, int64_t>, std::pair<std::string, size_t>> made;

  ~Files() {
    for (auto &entry : made) unlink(entry.second.first.c_str());
    if (!dir.empty()) rmdir(dir.c_str());
  }

  // The path and size of the file of that shape; empty when it cannot be made.
  std::pair<std::string, size_t> Get(int64_t megabytes, int64_t pairs_per_section) {
    auto key = std::make_pair(megabytes, pairs_per_section);
    auto found = made.find(key);
    if (found != made.end()) return found->second;
    if (dir.empty()) {
      const char *tmp = getenv("TMPDIR");
      std::string pattern =
          std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kvt-ini-bench-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) return {};
      dir = pattern;
    }
    std::string text = MakeDocument(megabytes, pairs_per_section);
    std::string path = dir + "/settings-" + std::to_string(megabytes) + "-" +
                       std::to_string(pairs_per_section) + ".ini";
    FILE *out = fopen(path.c_str(), "wb");
    if (out == nullptr) return {};
    bool ok = fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = fclose(out) == 0 && ok;
    if (!ok) return {};
    return made[key] = {path, text.size()};
  }
};

Files g_files;

// Arguments: megabytes, pairs per section.
void BM_IniReadFile(benchmark::State &state) {
  auto [path, size] = g_files.Get(state.range(0), state.range(1));
  if (path.empty()) {
    state.SkipWithError("cannot write the document");
    return;
  }
  Ini *ini = Ini_Create();
  Dictionary *dict = Dictionary_Create();
  Ini_SetDictionary(ini, dict);
  // One read before timing: the first one in a process also takes the
  // memory the tree needs from the system, which varies with the machine's load.
  if (!Ini_ReadFile(ini, path.c_str())) state.SkipWithError("read failed");
  int32_t sections = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Ini_Clear(ini);
    state.ResumeTiming();
    if (!Ini_ReadFile(ini, path.c_str())) {
      state.SkipWithError("read failed");
      break;
    }
    sections = Dictionary_GetCount(dict);
  }
  state.counters["sections"] = sections;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  Ini_Release(&ini);
  Dictionary_Release(&dict);
}
BENCHMARK(BM_IniReadFile)
    ->ArgNames({"MB", "pairs_per_section"})
    ->Args({4, 4096})
    ->Args({4, 4})
    ->Args({1, 4})
    ->Unit(benchmark::kMillisecond);

// The rewrite of an unchanged document: every line as it was read.
void BM_IniRewrite(benchmark::State &state) {
  auto [path, size] = g_files.Get(state.range(0), state.range(1));
  if (path.empty()) {
    state.SkipWithError("cannot write the document");
    return;
  }
  Ini *ini = Ini_Create();
  Dictionary *dict = Dictionary_Create();
  Ini_SetDictionary(ini, dict);
  if (!Ini_ReadFile(ini, path.c_str())) state.SkipWithError("read failed");
  NullStream *sink = NullStream_Create();
  for (auto _ : state) {
    if (!Ini_WriteStream(ini, NullStream_GetStream(sink))) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
  NullStream_Release(&sink);
  Ini_Release(&ini);
  Dictionary_Release(&dict);
}
BENCHMARK(BM_IniRewrite)
    ->ArgNames({"MB", "pairs_per_section"})
    ->Args({4, 4096})
    ->Args({4, 4})
    ->Args({1, 4})
    ->Unit(benchmark::kMillisecond);

} // namespace
