// Serving skin files: one answer of the content handler (open, headers,
// release) for a small page, and a 1 MiB file moved through the skin request
// pool on the main thread's event queue, against reading the same file
// straight from its SkinFile in pieces of the same size (the floor the
// pool's piecing and event round trips add to).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "core/webrequest.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "skin/skinwebrequest.h"

namespace {

const bool g_guarded = Memory_InitMode(MEMORY_MODE_GUARDED);

// A skin directory under /tmp with a small page and a 1 MiB file, selected
// once for the whole run.
struct BenchSkin {
  std::string root;
  BenchSkin() {
    char pattern[] = "/tmp/kvt-skinbench-XXXXXX";
    root = mkdtemp(pattern);
    std::ofstream(root + "/page.html") << std::string(2048, 'p');
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i % 251);
    std::ofstream(root + "/big.bin", std::ios::binary) << big;
    Thread_Init();
    EventQueue_InitGlobal();
    SkinFile_SetSkinPath(root.c_str());
  }
  ~BenchSkin() {
    SkinFile_Unload();
    std::remove((root + "/page.html").c_str());
    std::remove((root + "/big.bin").c_str());
    rmdir(root.c_str());
  }
};

BenchSkin &Skin() {
  static BenchSkin skin;
  return skin;
}

bool Null_GetRequestHeader(SkinHandler *, const char *, char *, int32_t) { return false; }
bool Null_SendStatus(SkinHandler *, const char *, int32_t status, int64_t, int64_t) {
  return status < 400;
}
void Null_SetHeader(SkinHandler *, const char *, const char *) {}
void Null_SendBuffer(SkinHandler *, char **buffer) { SkinApp_FreeBuffer(buffer); }
const SkinHandlerRoute kNullRoute = {Null_GetRequestHeader, Null_SendStatus, Null_SetHeader,
                                     Null_SendBuffer};

void BM_HandleRequestSmallPage(benchmark::State &state) {
  Skin();
  SkinHandler handler{&kNullRoute};
  for (auto _ : state) {
    SkinFile *file = nullptr;
    benchmark::DoNotOptimize(
        SkinHandler_HandleRequest(&handler, "https://skin.test/page.html", nullptr, true, &file));
    SkinFile_Release(&file);
  }
}
BENCHMARK(BM_HandleRequestSmallPage);

bool Done(WebRequest *, void *user) {
  *static_cast<bool *>(user) = true;
  return true;
}

void BM_PoolServe1MiB(benchmark::State &state) {
  Skin();
  std::string url = std::string(SkinApp_GetContentUrl()) + "big.bin";
  for (auto _ : state) {
    std::unique_ptr<WebRequest> request;
    (*WebRequest_GetFactory())(&request, "bench", nullptr);
    WebRequest_SetUrl(request.get(), url.c_str());
    bool done = false;
    WebRequest_SetCompletionCallback(request.get(), &done, Done);
    request->Submit();
    while (!done) EventQueue_Flush(nullptr);
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_PoolServe1MiB)->Unit(benchmark::kMillisecond);

void BM_DirectRead1MiB(benchmark::State &state) {
  Skin();
  static char buffer[SKINREQUESTPOOL_PIECE_SIZE];
  std::string sink;
  for (auto _ : state) {
    SkinFile *file = SkinFile_Create();
    SkinFile_Open(file, "big.bin");
    sink.clear();
    int32_t got = 0;
    while (SkinFile_Read(file, buffer, sizeof(buffer), &got)) sink.append(buffer, static_cast<size_t>(got));
    SkinFile_Release(&file);
    benchmark::DoNotOptimize(sink.data());
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_DirectRead1MiB)->Unit(benchmark::kMillisecond);

} // namespace
