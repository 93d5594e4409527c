// The copy engine bringing a whole content set from a local nginx into a
// file storage, against the curl command-line tool fetching the same piece
// objects to files with the same number of connections:
// - the set: files from 0 bytes to 512 MiB, 1 GiB in all, in 4 MiB pieces,
//   published by the tests' repository builder as one object per piece;
// - ours: StorageCopy with flags 13 (look in the local tree, fetch, write),
//   the HTTP-piece source as the remote and 12 requests in flight, timed
//   until every file is completed in the local tree;
// - curl: `curl -s -Z --parallel-max 12 --remote-name-all` of every object.
// Repetitions are interleaved; the end prints the medians (MB/s), the ratio,
// CPU seconds per GB of each side and the peak resident memory of each
// (ours: this process's high-water mark, reset before every run), and each
// run's figures as counters. KVT_BENCH_ROOT=DIR keeps the built set there
// for the next run (see SideBySide_SiteRoot).
// The builder runs in a child process so that the content it holds in
// memory does not count towards our peak. Everything lives under one
// temporary folder (TMPDIR or /tmp) that is deleted at the end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/metafile.h"
#include "base/storage.h"
#include "base/storagecopy.h"
#include "base/storagerequest.h"
#include "bench/side_by_side.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"
#include "core/webpool.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/repo_builder.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kPieceSize = 4 << 20;
constexpr int kRequests = 12;
constexpr int64_t kMiB = int64_t{1} << 20;

using Clock = std::chrono::steady_clock;

// Writes size bytes that differ from block to block (no two pieces alike).
bool WriteData(const fs::path &path, int64_t size, uint32_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::string block = Repo_Bytes(static_cast<size_t>(kMiB), seed);
  for (int64_t done = 0; done < size;) {
    int64_t count = std::min<int64_t>(size - done, kMiB);
    block[0] = static_cast<char>(done >> 20);
    block[1] = static_cast<char>(done >> 28);
    out.write(block.data(), count);
    done += count;
  }
  return static_cast<bool>(out);
}

// In a child: the source tree, the builder's objects under www/pieces and
// the metafile; the source tree is deleted again. Exit status 0 on success.
int BuildSet(const fs::path &root) {
  uint32_t seed = 1;
  for (const auto &file : SideBySide_SetFiles())
    if (!WriteData(root / "src" / file.first, file.second, seed++)) return 1;
  RepoOptions options;
  options.piece_size = kPieceSize;
  options.id = "bench-set";
  RepoContent content;
  if (!Repo_Build((root / "src").string(), options, &content)) return 2;
  std::vector<std::string> names;
  for (int32_t k = 0; k < content.PieceCount(); ++k) {
    fs::path path = root / "www/pieces" / options.id / (Hex_Encode(content.digests[static_cast<size_t>(k)]) + ".tarnopiece");
    fs::create_directories(path.parent_path());
    std::string object = Repo_PieceObject(content, k);
    std::ofstream out(path, std::ios::binary);
    out.write(object.data(), static_cast<std::streamsize>(object.size()));
    if (!out) return 3;
    names.push_back(path.filename().string());
  }
  std::ofstream(root / "metafile.json", std::ios::binary) << content.metafile;
  std::ofstream list(root / "objects.txt");
  for (const std::string &name : names) list << name << "\n";
  std::error_code ignored;
  fs::remove_all(root / "src", ignored);
  return list ? 0 : 4;
}

// nginx, the published set, our core, and the folders both sides write to.
struct Site {
  fs::path root;
  int port = 0;
  bool ready = false;
  MetaFile *metafile = nullptr;
  std::vector<std::string> objects; // the object names, as curl saves them
  // Totals over the measured iterations, for the summary.
  double ours_cpu = 0, curl_cpu = 0;
  int64_t ours_bytes = 0, curl_bytes = 0;
  long curl_peak_kib = -1; // -1: not measured (no GNU time)
  long ours_peak_kib = -1;
  bool kept = false; // the folder is KVT_BENCH_ROOT's and stays

  Site() {
    root = SideBySide_SiteRoot("kvt-copy-bench", &kept);
    if (root.empty()) return;
    // A kept folder's set is built once (the mark is written last).
    if (!kept || !fs::exists(root / "built")) {
      pid_t child = fork();
      if (child == 0) _exit(BuildSet(root));
      int status = 0;
      if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("building the set failed\n");
        return;
      }
      std::ofstream(root / "built") << "1\n";
    }
    std::ifstream list(root / "objects.txt");
    for (std::string line; std::getline(list, line);) objects.push_back(line);
    if (!StartNginx()) return;

    Thread_Init();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    WebGet_Init();
    IOWorker_Init();
    WebPool_SetMaxHostConnections(WebPool_Get(), kRequests);
    metafile = MetaFile_Create();
    MetaFile_Load(metafile, ("file://" + (root / "metafile.json").string()).c_str(), false);
    while (MetaFile_IsBusy(metafile)) Pump();
    int32_t code = -1, code_ex = -1;
    MetaFile_GetError(metafile, &code, &code_ex);
    ready = code == 0;
    if (!ready) std::printf("metafile load failed (%d, %d)\n", code, code_ex);
  }

  bool StartNginx() {
    port = 20000 + static_cast<int>(getpid() % 20000);
    return SideBySide_StartNginx(root.string(), port, "access_log off");
  }

  ~Site() {
    if (metafile != nullptr) {
      MetaFile_Release(&metafile);
      WebPool_Clear(WebPool_Get());
      IOWorker_Uninit();
      WebGet_Uninit();
      NotificationCenter_Uninit();
      EventQueue_Flush(nullptr);
      EventQueue_UninitGlobal();
      Thread_Uninit();
    }
    std::ifstream pid_file(root / "nginx.pid");
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0) kill(pid, SIGQUIT);
    for (int n = 0; n < 100 && fs::exists(root / "nginx.pid"); n++) usleep(20000);
    std::error_code ignored;
    if (!root.empty() && !kept) fs::remove_all(root, ignored);
    for (const char *folder : {"ours", "curl", "pending"})
      if (!root.empty() && kept) fs::remove_all(root / folder, ignored);
  }

  // One turn of a main loop: run what is due, then sleep until a post (or
  // the copy, after each finished piece) wakes the thread.
  static void Pump() {
    EventQueue_Flush(nullptr);
    NotificationCenter_Process();
    Thread_WaitForWake(10);
  }
  std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + path; }
  fs::path Clear(const char *folder) const {
    std::error_code ignored;
    fs::remove_all(root / folder, ignored);
    fs::create_directories(root / folder);
    return root / folder;
  }
};

Site *g_site = nullptr;

// ---- Ours -----------------------------------------------------------------------

void Quiet(void *, const char *, ...) {}

Storage *MakeStorage(const std::string &literal_type, const std::string &key, const std::string &value) {
  Storage *storage = Storage_Create();
  Storage_SetLogCallback(storage, nullptr, Quiet);
  Dictionary *app = Dictionary_Create();
  Dictionary_AddString(app, "storage.pieceFormat", "{targetInfoHash}/{targetDigest}.tarnopiece", nullptr);
  Dictionary_AddString(app, "storage.deltaFormat", "{sourceInfoHash}/{targetDigest}.tarnodelta", nullptr);
  Dictionary_AddString(app, "storage.partialExtension", ".partial", nullptr);
  Dictionary_AddString(app, "storage.lockDirectory", "", nullptr);
  for (const char *key : {"storage.skipTimestamp", "storage.skipAttributes", "storage.selfUpdate"})
    Dictionary_AddBoolean(app, key, false, nullptr);
  Dictionary *dict = Dictionary_Create();
  Dictionary_AddString(dict, "type", literal_type.c_str(), nullptr);
  Dictionary_AddString(dict, key.c_str(), value.c_str(), nullptr);
  if (literal_type == "httpPiece") Dictionary_AddString(dict, "source", "", nullptr);
  bool ok = Storage_Configure(storage, app, dict, nullptr);
  Dictionary_Release(&dict);
  Dictionary_Release(&app);
  if (!ok) {
    std::printf("%s storage: configuration failed\n", literal_type.c_str());
    Storage_Release(&storage);
  }
  return storage;
}

// The owner of one copy: its requests and the remote.
struct Owner {
  std::vector<StorageRequest *> pool;
  Storage *remote = nullptr;
  int failures = 0;

  static bool Acquire(StorageCopy *, void *user, StorageRequest **request) {
    Owner *owner = static_cast<Owner *>(user);
    if (owner->pool.empty()) return false;
    *request = owner->pool.back();
    owner->pool.pop_back();
    return true;
  }
  static void GiveBack(StorageCopy *, void *user, StorageRequest **request) {
    static_cast<Owner *>(user)->pool.push_back(*request);
    *request = nullptr;
  }
  static void Remote(StorageCopy *, void *user, Storage **storage) { *storage = static_cast<Owner *>(user)->remote; }
  // Missing pieces in the empty local tree are expected; anything else spoils the run.
  static int32_t Error(StorageCopy *, void *user, StorageRequest *, int32_t kind, int32_t piece, int32_t,
                       int32_t operation, int32_t code, int32_t code_ex, double *) {
    if (kind == STORAGECOPY_KIND_LOCAL && operation == STORAGECOPY_OPERATION_READ) return STORAGECOPY_RESPONSE_IGNORE;
    if (static_cast<Owner *>(user)->failures++ == 0)
      std::printf("copy: kind %d piece %d operation %d failed (%d, %d)\n", kind, piece, operation, code,
                   code_ex);
    return STORAGECOPY_RESPONSE_IGNORE;
  }
};

bool CopyOnce(Site &site, const fs::path &folder) {
  Owner owner;
  owner.remote = MakeStorage("httpPiece", "baseUrl", site.Url("pieces/"));
  Storage *local = MakeStorage("file", "path", folder.string());
  Storage *pending = MakeStorage("filePiece", "path", (site.root / "pending").string());
  if (owner.remote == nullptr || local == nullptr || pending == nullptr) return false;
  for (int i = 0; i < kRequests; ++i) owner.pool.push_back(StorageRequest_Create());
  StorageCopy *copy = StorageCopy_Create();
  StorageCopy_SetLogCallback(copy, nullptr, Quiet);
  StorageCopy_SetLocalStorage(copy, local);
  StorageCopy_SetPendingStorage(copy, pending);
  StorageCopy_SetTargetMetaFile(copy, site.metafile);
  StorageCopy_SetFlags(copy, STORAGECOPY_FLAG_LOCAL | STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE);
  StorageCopy_SetRequests(copy, kRequests);
  StorageCopy_SetAcquireCallback(copy, &owner, Owner::Acquire);
  StorageCopy_SetReleaseCallback(copy, &owner, Owner::GiveBack);
  StorageCopy_SetRemoteCallback(copy, &owner, Owner::Remote);
  StorageCopy_SetErrorCallback(copy, &owner, Owner::Error);
  StorageCopy_Configure(copy);
  StorageCopy_Start(copy);
  while (!StorageCopy_IsComplete(copy)) {
    StorageCopy_Process(copy);
    Site::Pump();
  }
  auto busy = [&] {
    for (Storage *storage : {owner.remote, local, pending})
      if (Storage_GetPendingRequests(storage) != 0) return true;
    return false;
  };
  while (busy()) Site::Pump();
  bool ok = owner.failures == 0 && StorageCopy_GetPiecesWritten(copy) == StorageCopy_GetPiecesTotal(copy);
  if (!ok)
    std::printf("copy: %d failures, %d of %d pieces written\n", owner.failures,
                 StorageCopy_GetPiecesWritten(copy), StorageCopy_GetPiecesTotal(copy));
  StorageCopy_Release(&copy);
  for (Storage *storage : {owner.remote, local, pending}) Storage_Release(&storage);
  for (int n = 0; n < 4; ++n) Site::Pump(); // the HTTP source's transfers go on the main thread
  for (StorageRequest *&request : owner.pool) StorageRequest_Release(&request);
  return ok;
}

void BM_Copy_Ours(benchmark::State &state) {
  Site &site = *g_site;
  if (!site.ready) return state.SkipWithError("the site is not ready");
  for (auto _ : state) {
    fs::path folder = site.Clear("ours");
    site.Clear("pending");
    SideBySide_ResetPeak();
    double cpu = SideBySide_SelfCpuSeconds();
    auto start = Clock::now();
    bool ok = CopyOnce(site, folder);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    double used = SideBySide_SelfCpuSeconds() - cpu;
    long peak = SideBySide_PeakKiB();
    site.ours_cpu += used;
    site.ours_bytes += SideBySide_SetBytes();
    site.ours_peak_kib = std::max(site.ours_peak_kib, peak);
    // Per run, so that the aggregates show their median and spread too.
    state.counters["cpu_s_per_GB"] = used / (static_cast<double>(SideBySide_SetBytes()) / 1e9);
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
    state.counters["files_MiB"] = static_cast<double>(SideBySide_FileKiB()) / 1024;
    if (!ok || !SideBySide_SameSizes(folder.string())) state.SkipWithError("copy");
    site.Clear("ours");
  }
  state.SetBytesProcessed(state.iterations() * SideBySide_SetBytes());
}

void BM_Copy_Curl(benchmark::State &state) {
  Site &site = *g_site;
  if (!site.ready) return state.SkipWithError("the site is not ready");
  int64_t object_bytes = 0;
  for (const std::string &name : site.objects)
    object_bytes += static_cast<int64_t>(fs::file_size(site.root / "www/pieces/bench-set" / name));
  for (auto _ : state) {
    fs::path folder = site.Clear("curl");
    // A process spawned from ours starts with our resident mark; GNU time
    // forks curl afresh and reports curl's own peak.
    std::string peak_file = (site.root / "curl-peak").string();
    bool timed = fs::exists("/usr/bin/time");
    std::vector<std::string> args;
    if (timed) args = {"/usr/bin/time", "-f", "%M", "-o", peak_file};
    for (const char *arg : {"curl", "-s", "-Z", "--parallel-max"}) args.push_back(arg);
    for (const std::string &arg : {std::to_string(kRequests), std::string("--remote-name-all"),
                                   std::string("--output-dir"), folder.string()})
      args.push_back(arg);
    for (const std::string &name : site.objects) args.push_back(site.Url("pieces/bench-set/" + name));
    rusage usage{};
    auto start = Clock::now();
    bool ok = SideBySide_RunTool(args, "/dev/null", &usage);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    site.curl_cpu += SideBySide_CpuSeconds(usage);
    site.curl_bytes += object_bytes;
    long peak_kib = -1;
    if (timed && !(std::ifstream(peak_file) >> peak_kib)) peak_kib = -1;
    site.curl_peak_kib = std::max(site.curl_peak_kib, peak_kib);
    state.counters["cpu_s_per_GB"] = SideBySide_CpuSeconds(usage) / (static_cast<double>(object_bytes) / 1e9);
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024;
    if (!ok || !fs::exists(folder / site.objects.back())) state.SkipWithError("curl");
    site.Clear("curl");
  }
  state.SetBytesProcessed(state.iterations() * object_bytes);
}

BENCHMARK(BM_Copy_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy_Curl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

class CopyReporter : public SideBySideReporter {
public:
  void PrintSummary() override {
    double ours = 0, curl = 0;
    if (g_site == nullptr || !Pair("BM_Copy_Ours", "BM_Copy_Curl", &ours, &curl)) return;
    Site &site = *g_site;
    double mb = static_cast<double>(SideBySide_SetBytes()) / 1e6;
    std::printf("\nmedians of %.0f MB: ours %.0f MB/s, curl %.0f MB/s, ratio %.2fx (target 0.80x)\n", mb,
                mb / (ours / 1e3), mb / (curl / 1e3), curl / ours);
    std::printf("CPU per GB: ours %.2f s, curl %.2f s\n", site.ours_cpu / (static_cast<double>(site.ours_bytes) / 1e9),
                site.curl_cpu / (static_cast<double>(site.curl_bytes) / 1e9));
    std::printf("peak RSS (highest run): ours %.1f MiB (of it %.1f MiB the program's and libraries' files), curl ",
                static_cast<double>(site.ours_peak_kib) / 1024, static_cast<double>(SideBySide_FileKiB()) / 1024);
    if (site.curl_peak_kib < 0)
      std::printf("not measured\n");
    else
      std::printf("%.1f MiB\n", static_cast<double>(site.curl_peak_kib) / 1024);
    std::printf("load average at the end: %s\n", SideBySide_LoadAverage().c_str());
  }
};

} // namespace

int main(int argc, char **argv) {
  CopyReporter reporter;
  return SideBySide_Main(argc, argv, 3, &g_site, &reporter);
}
