// Loading a metafile of 100 000 files and 1 000 000 SHA-1 digests (about
// 35 MB) from a file URL, against "jq -c ." reading and printing the same
// file to /dev/null. Our load reads the document as a stream of nodes into
// the file list, piece list and indexes. The peak memory growth of one load
// is reported beside the bytes of the digests and names it keeps.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "base/metafile.h"
#include "bench/side_by_side.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"

namespace {

constexpr int kFiles = 100000;
constexpr int kPieces = 1000000;
constexpr int64_t kPieceSize = 65536;

// Kilobytes of a /proc/self/status line ("VmHWM", "VmRSS").
int64_t StatusKilobytes(const char *key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, std::strlen(key), key) == 0) return std::atoll(line.c_str() + std::strlen(key) + 1);
  return 0;
}

// Starts a fresh peak: the kernel resets the high-water mark to the current size.
void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Site {
  std::string folder;
  std::string path;
  int64_t name_bytes = 0;
  bool ready = false;

  Site() {
    char pattern[] = "/tmp/kvt-metafile-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder = pattern;
    path = folder + "/metafile.json";
    // The files fill the pieces exactly: sizes sum to kPieces x kPieceSize.
    std::string out;
    out.reserve(36u << 20);
    out += "{\"id\":\"bench-set\",\"files\":[";
    int64_t total = kPieces * kPieceSize, left = total;
    char line[256];
    for (int i = 0; i < kFiles; ++i) {
      int64_t size = i + 1 < kFiles ? total / kFiles + (i % 7) * 13 - 39 : left;
      left -= size;
      int length = std::snprintf(line, sizeof(line), "%s{\"name\":\"data/pack-%03d/asset-%06d.bin\",\"size\":%lld,\"mtime\":1700000000}",
                                 i > 0 ? "," : "", i % 97, i, static_cast<long long>(size));
      out.append(line, static_cast<size_t>(length));
      name_bytes += 31;
    }
    out += "],\"pieces\":{\"size\":65536,\"algorithm\":\"SHA1\",\"hashPadding\":true,\"digests\":[";
    static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t seed = 1;
    for (int i = 0; i < kPieces; ++i) {
      out += i > 0 ? ",\"" : "\"";
      for (int c = 0; c < 27; ++c) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        out += kBase64[(seed >> 58) & 63];
      }
      out += "=\"";
    }
    out += "]}}";
    std::ofstream file(path, std::ios::binary);
    file << out;
    file.close();
    SideBySide_StartRuntime();
    ready = true;
  }

  ~Site() {
    if (ready) {
      SideBySide_StopRuntime();
    }
    if (!path.empty()) unlink(path.c_str());
    if (!folder.empty()) rmdir(folder.c_str());
  }
};

Site *g_site = nullptr;

bool LoadOnce(MetaFile *metafile) {
  std::string url = "file://" + g_site->path;
  if (!MetaFile_Load(metafile, url.c_str(), false)) return false;
  while (MetaFile_IsBusy(metafile)) {
    if (!EventQueue_WaitForDue(nullptr, 50)) usleep(5);
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
  }
  int32_t code = -1, code_ex = -1;
  MetaFile_GetError(metafile, &code, &code_ex);
  return code == 0 && PieceList_GetPieceTotal(MetaFile_GetPieceList(metafile)) == kPieces &&
         FileList_GetCount(MetaFile_GetFileList(metafile)) == kFiles;
}

void BM_Load_Ours(benchmark::State &state) {
  if (!g_site->ready) return state.SkipWithError("no document");
  int64_t growth = 0;
  for (auto _ : state) {
    MetaFile *metafile = MetaFile_Create();
    ResetPeak();
    int64_t before = StatusKilobytes("VmRSS");
    bool ok = LoadOnce(metafile);
    growth = std::max(growth, StatusKilobytes("VmHWM") - before);
    MetaFile_Release(&metafile);
    if (!ok) state.SkipWithError("load failed");
  }
  int64_t kept = (static_cast<int64_t>(kPieces) * 20 + g_site->name_bytes) / 1024;
  state.counters["peak_growth_MB"] = static_cast<double>(growth) / 1024.0;
  state.counters["digests_names_MB"] = static_cast<double>(kept) / 1024.0;
}

void BM_Load_Jq(benchmark::State &state) {
  if (!g_site->ready) return state.SkipWithError("no document");
  for (auto _ : state)
    if (!SideBySide_RunTool({"jq", "-c", ".", g_site->path})) state.SkipWithError("jq failed");
}

BENCHMARK(BM_Load_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Load_Jq)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

class RatioReporter : public SideBySideReporter {
public:
  void PrintSummary() override {
    double ours = 0, jq = 0;
    if (!Pair("BM_Load_Ours", "BM_Load_Jq", &ours, &jq)) return;
    std::printf("\nmedians (ms): ours %.1f  jq %.1f  speed of ours against jq (jq time / our time) %.2fx\n",
                ours, jq, jq / ours);
  }
};

} // namespace

int main(int argc, char **argv) {
  RatioReporter reporter;
  return SideBySide_Main(argc, argv, 5, &g_site, &reporter);
}
