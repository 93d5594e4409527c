// Logger throughput: lines per second from 8 threads into one log file,
// against plain write(2) calls of the same lines from 8 threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/core.h"
#include "core/log.h"

static const char kModule[] = "bench/log";

namespace {

std::string g_folder;
int g_raw_file = -1;

void MakeFolder() {
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                        "/kvt-log-bench-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) g_folder = pattern;
}

void RemoveFolder() {
  if (g_folder.empty()) return;
  unlink((g_folder + "/bench.log").c_str());
  unlink((g_folder + "/raw.log").c_str());
  rmdir(g_folder.c_str());
  g_folder.clear();
}

void SetUpLogger(const benchmark::State &) {
  MakeFolder();
  Debug_SetFlags(DEBUG_FLAG_FILE);
  Log_Open(Log_Get(), "bench --debug", (g_folder + "/bench.log").c_str(), LOG_DEBUG);
}

void TearDownLogger(const benchmark::State &) {
  Debug_SetFlags(0);
  Log_ApplyFlags(Log_Get(), nullptr);
  RemoveFolder();
}

void SetUpRaw(const benchmark::State &) {
  MakeFolder();
  g_raw_file = open((g_folder + "/raw.log").c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
}

void TearDownRaw(const benchmark::State &) {
  if (g_raw_file >= 0) close(g_raw_file);
  g_raw_file = -1;
  RemoveFolder();
}

void BM_LoggerLines(benchmark::State &state) {
  int thread = state.thread_index();
  int64_t line = 0;
  for (auto _ : state) {
    KVT_LOG(LOG_DEBUG, 1, "worker %d line %lld: %s", thread, static_cast<long long>(line++),
            "payload text of a typical length for a log line");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawWriteLines(benchmark::State &state) {
  int thread = state.thread_index();
  int64_t line = 0;
  char buffer[256];
  for (auto _ : state) {
    // The same bytes a logger line holds: timestamp, prefix, text, line feed.
    int length = snprintf(buffer, sizeof(buffer),
                          "2024-01-01T00:00:00.000Z DEBUG -     worker %d line %lld: %s\n", thread,
                          static_cast<long long>(line++),
                          "payload text of a typical length for a log line");
    ssize_t written = write(g_raw_file, buffer, static_cast<size_t>(length));
    benchmark::DoNotOptimize(written);
  }
  state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_LoggerLines)->Threads(8)->UseRealTime()->Setup(SetUpLogger)->Teardown(TearDownLogger);
BENCHMARK(BM_RawWriteLines)->Threads(8)->UseRealTime()->Setup(SetUpRaw)->Teardown(TearDownRaw);
