// Listing every process through a WMI query against ps listing the same
// columns, in the same run: the query reads /proc itself and builds one
// Dictionary per process with all of Win32_Process's properties.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "core/dictionary.h"
#include "workflow/linux/wmi.h"

namespace {

void BM_WmiSelectAllProcesses(benchmark::State &state) {
  int64_t objects = 0;
  for (auto _ : state) {
    Dictionary *holder = Dictionary_Create();
    Dictionary *items = nullptr;
    Dictionary_SetList(holder, "items", nullptr, &items);
    if (!Wmi_Query("", "SELECT * FROM Win32_Process", items)) state.SkipWithError("query failed");
    objects += Dictionary_GetCount(items);
    Dictionary_Release(&holder);
  }
  state.counters["processes"] = benchmark::Counter(static_cast<double>(objects), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WmiSelectAllProcesses)->Unit(benchmark::kMillisecond);

void BM_PsListProcesses(benchmark::State &state) {
  int64_t lines = 0;
  for (auto _ : state) {
    FILE *pipe = popen("ps -eo pid,ppid,comm,args", "r");
    if (pipe == nullptr) {
      state.SkipWithError("ps did not start");
      break;
    }
    char buffer[65536];
    size_t got = 0;
    while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      for (size_t i = 0; i < got; i++) lines += buffer[i] == '\n';
    pclose(pipe);
  }
  state.counters["processes"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PsListProcesses)->Unit(benchmark::kMillisecond);

} // namespace
