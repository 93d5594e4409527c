// The repository as the repository task drives it (tests/support/repo_driver:
// an owner thread with its event queue, the main thread pumping), against
// the command-line tools a person would use for the same job, all served by
// one local nginx:
// - Install of a 1 GiB set (SHA-256, 4 MiB pieces, files from 0 bytes to
//   512 MiB) into an empty folder, in the plain, gzip and aes256 stored
//   forms, beside `curl -s -Z --parallel-max 12 --remote-name-all` of the
//   plain piece objects;
// - Update of a 100 MiB file with 1% changed (200 scattered 4 KiB
//   overwrites, 25 insertions and 25 deletions of 1-8 KiB) by xdelta3 deltas,
//   beside `zsync -i v1` on a zsyncmake file of v2: bytes nginx sent and MB/s
//   of the target;
// - Verify: a sync without deltas of an installed, up-to-date 1 GiB tree
//   beside one sha256sum process over the same files.
// Repetitions are interleaved; the end prints the medians, the ratios
// against the targets, CPU seconds per GB, peak resident memory of each side
// (ours: the high-water mark of this process, reset before every run) and
// the offset cache's hits and misses; each run's CPU and peak are counters
// too. The sets are built in a child process so that the builder's memory
// does not count towards our peak. Everything lives under one temporary
// folder (TMPDIR or /tmp), deleted at the end; KVT_BENCH_ROOT=DIR keeps the
// built sets there for the next run instead (see SideBySide_SiteRoot).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/repository.h"
#include "bench/side_by_side.h"
#include "core/auth.h"
#include "core/webpool.h"
#include "tests/support/dictionary_text.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/repo_builder.h"
#include "tests/support/repo_driver.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kPieceSize = 4 << 20;
constexpr int kRequests = 12;
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kUpdateSize = 100 * kMiB;
constexpr char kPassword[] = "bench secret";

using Clock = std::chrono::steady_clock;

// A stored form of the set: its id (also its folder on the server) and the
// remote's flags.
struct Form {
  const char *id;
  const char *flags;
  RepoCompression compression;
  bool encrypted;
};
const Form kForms[] = {{"plain", "pad", RepoCompression::kNone, false},
                       {"gzip", "pad,gzip", RepoCompression::kGzip, false},
                       {"aes", "pad,aes256", RepoCompression::kNone, true}};

std::string Quote(const std::string &text) { return "\"" + text + "\""; }

bool WriteBytes(const fs::path &path, const std::string &bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string ReadBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

RepoOptions SetOptions(const std::string &id) {
  RepoOptions options;
  options.piece_size = kPieceSize;
  options.algorithm = "SHA256";
  options.id = id;
  return options;
}

// Puts a built set where nginx serves it: metafile, one object per piece and
// the catalog naming the remote.
bool PublishSet(const fs::path &www, const RepoContent &content, const std::string &base_url, const std::string &flags,
                std::vector<std::string> *names = nullptr) {
  const std::string &id = content.options.id;
  if (!WriteBytes(www / "sets" / id / "metafile.json", content.metafile)) return false;
  for (int32_t k = 0; k < content.PieceCount(); ++k) {
    std::string name = Hex_Encode(content.digests[static_cast<size_t>(k)]) + ".tarnopiece";
    if (!WriteBytes(www / "pieces" / id / name, Repo_PieceObject(content, k))) return false;
    if (names != nullptr) names->push_back(name);
  }
  std::string catalog = "{\"id\": " + Quote(id) + ", \"metafile\": " + Quote(base_url + "/sets/" + id + "/metafile.json") +
                        ", \"config\": {\"remote\": {\"type\": \"httpPiece\", \"baseUrl\": " +
                        Quote(base_url + "/pieces/") + ", \"flags\": " + Quote(flags) + "}, \"requests\": " +
                        std::to_string(kRequests) + "}}";
  return WriteBytes(www / "cat" / id / "catalog.json", catalog);
}

// Bytes that do not repeat within the file. Repo_Bytes takes bits 16-23 of
// a 32-bit LCG, which repeat every 16 MiB: a 100 MiB file of it is six
// copies of one block, and both sides found the edits' bytes elsewhere in
// v1, which no user's file offers.
std::string UniqueBytes(size_t count, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(count, '\0');
  size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    uint64_t word = random();
    std::memcpy(&out[k], &word, 8);
  }
  for (; k < count; ++k) out[k] = static_cast<char>(random());
  return out;
}

// v2 of the update file: v1 with 200 scattered 4 KiB overwrites, 25
// insertions and 25 deletions of 1-8 KiB, at places spread evenly with a
// random jitter so that no two touch.
std::string ChangedCopy(const std::string &v1) {
  uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  const int kEdits = 250;
  const size_t kSpan = v1.size() / kEdits;
  std::string out;
  out.reserve(v1.size() + kMiB);
  size_t at = 0;
  for (int e = 0; e < kEdits; ++e) {
    size_t where = static_cast<size_t>(e) * kSpan + next() % (kSpan / 2);
    out.append(v1, at, where - at);
    at = where;
    int kind = e % 10; // 8 of 10 overwrite, one inserts, one deletes
    size_t length = 1024 + next() % (7 * 1024 + 1);
    if (kind < 8) {
      out += UniqueBytes(4096, 1000u + static_cast<uint32_t>(e));
      at += 4096;
    } else if (kind == 8) {
      out += UniqueBytes(length, 2000u + static_cast<uint32_t>(e));
    } else {
      at += length;
    }
  }
  out.append(v1, at, std::string::npos);
  return out;
}

int BuildUpdate(const fs::path &root, const std::string &base_url);

// In a child: the 1 GiB set in every form (unless sets is false: only the
// update runs), then the update's files. Exit status 0 on success.
int BuildAll(const fs::path &root, const std::string &base_url, bool sets) {
  fs::path www = root / "www";
  if (!sets) return BuildUpdate(root, base_url);
  uint32_t seed = 1;
  for (const auto &file : SideBySide_SetFiles()) {
    fs::create_directories((root / "src" / file.first).parent_path());
    if (!SideBySide_WriteFile((root / "src" / file.first).string(), file.second, seed++)) return 1;
  }
  for (const Form &form : kForms) {
    RepoOptions options = SetOptions(form.id);
    options.compression = form.compression;
    if (form.encrypted) options.password = kPassword;
    RepoContent content;
    if (!Repo_Build((root / "src").string(), options, &content)) return 2;
    std::vector<std::string> names;
    if (!PublishSet(www, content, base_url, form.flags, &names)) return 3;
    if (std::string(form.id) == "plain") {
      std::ofstream list(root / "objects.txt");
      for (const std::string &name : names) list << name << "\n";
    }
  }
  std::error_code ignored;
  fs::remove_all(root / "src", ignored);
  return BuildUpdate(root, base_url);
}

// The update's two versions of one file, the deltas of v2's new pieces
// against v1, and zsync's control file of v2.
int BuildUpdate(const fs::path &root, const std::string &base_url) {
  fs::path www = root / "www";
  std::string v1 = UniqueBytes(static_cast<size_t>(kUpdateSize), 77);
  std::string v2 = ChangedCopy(v1);
  if (!WriteBytes(root / "upd/v1/data.bin", v1) || !WriteBytes(root / "upd/v2/data.bin", v2)) return 4;
  RepoContent c1, c2;
  if (!Repo_Build((root / "upd/v1").string(), SetOptions("u1"), &c1) ||
      !Repo_Build((root / "upd/v2").string(), SetOptions("u2"), &c2))
    return 5;
  if (!PublishSet(www, c1, base_url, "pad") || !PublishSet(www, c2, base_url, "pad,vcdiff")) return 6;
  // The delta catalog, so that the update reads no 404 first.
  if (!WriteBytes(www / "cat/u2/u1/catalog.json", ReadBytes(www / "cat/u2/catalog.json"))) return 7;
  std::set<std::string> installed(c1.digests.begin(), c1.digests.end());
  for (int32_t k = 0; k < c2.PieceCount(); ++k) {
    if (installed.count(c2.digests[static_cast<size_t>(k)]) != 0) continue;
    std::string delta = Repo_DeltaObject(c1, c2, k);
    if (delta.empty()) return 8;
    if (!WriteBytes(www / "pieces/u1" / (Hex_Encode(c2.digests[static_cast<size_t>(k)]) + ".tarnodelta"), delta)) return 9;
  }
  if (!WriteBytes(www / "zs/v2.bin", v2)) return 10;
  if (!SideBySide_RunTool({"zsyncmake", "-u", base_url + "/zs/v2.bin", "-o", (www / "zs/v2.bin.zsync").string(),
                           (www / "zs/v2.bin").string()}))
    return 11;
  return 0;
}

// The calling thread's share: on the main thread, the driver's pump, which
// the host's main loop would spend sleeping.
double ThreadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return SideBySide_CpuSeconds(usage);
}

// What a side did over its measured runs, for the summary.
struct Tally {
  double cpu = 0;
  double pump_cpu = 0;
  int64_t bytes = 0;        // target bytes handled
  int64_t fetched = 0;      // bytes nginx sent (update only)
  long peak_kib = -1;
  int64_t hits = -1, misses = -1;
  int pieces = 0;
  std::string phases; // of the last run
  int runs = 0;
  void Add(double seconds_cpu, int64_t target, long peak) {
    cpu += seconds_cpu;
    bytes += target;
    peak_kib = std::max(peak_kib, peak);
    ++runs;
  }
};

// A run's CPU seconds per GB of target and peak resident memory as the
// benchmark's counters, so that the aggregates show their median and spread.
void Counters(benchmark::State &state, double cpu, int64_t bytes, long peak_kib) {
  state.counters["cpu_s_per_GB"] = cpu / (static_cast<double>(bytes) / 1e9);
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024;
}

// One repository run's outcome.
struct SyncResult {
  bool ok = false;
  double seconds = 0;
  double cpu = 0;
  double pump_cpu = 0; // of cpu, the main thread's
  long peak_kib = -1;
  int64_t hits = -1, misses = -1;
  int pieces = 0; // pieces the copy logged complete
  std::string phases; // the repository's own "... stopped (...) (N s)" lines
  std::string note;
};

// The last value of a key in the status dump at the end of the phase.
int64_t StatusNumber(const std::vector<std::string> &lines, const std::string &key) {
  int64_t value = -1;
  std::regex pattern(" " + key + "=(-?[0-9]+) \\(Int64\\)$");
  std::smatch match;
  for (const std::string &line : lines)
    if (std::regex_search(line, match, pattern)) value = std::stoll(match[1].str());
  return value;
}

// False when the command line's filter names only the update, which needs
// no 1 GiB set (building them takes minutes).
bool g_need_sets = true;

// nginx, the published sets and our runtime.
struct Site {
  fs::path root;
  int port = 0;
  bool ready = false;
  std::vector<std::string> objects; // the plain set's object names, as curl saves them
  std::unique_ptr<RepoRuntime> runtime;
  bool kept = false; // the folder is KVT_BENCH_ROOT's and stays
  bool verify_installed = false;
  bool update_base = false;
  std::map<std::string, Tally> tallies;

  Site() {
    root = SideBySide_SiteRoot("kvt-repo-bench", &kept);
    if (root.empty()) return;
    // The catalogs name the port: a kept folder's follows from its name.
    port = kept ? 20000 + static_cast<int>(std::hash<std::string>()(root.string()) % 20000)
                : 20000 + static_cast<int>((getpid() * 7) % 20000);
    // A kept folder's sets are built once (the mark is written last).
    fs::path mark = root / (g_need_sets ? "built-all" : "built-update");
    if (!kept || (!fs::exists(mark) && !fs::exists(root / "built-all"))) {
      pid_t child = fork();
      if (child == 0) _exit(BuildAll(root, Url(""), g_need_sets));
      int status = 0;
      if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("building the sets failed (%d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return;
      }
      std::ofstream(mark) << "1\n";
    }
    std::ifstream list(root / "objects.txt");
    for (std::string line; std::getline(list, line);) objects.push_back(line);
    if (!StartNginx()) {
      std::printf("nginx did not start\n");
      return;
    }
    runtime = std::make_unique<RepoRuntime>();
    // nginx serves plain, unsigned documents.
    Auth_SetEnabled(false);
    WebPool_SetMaxHostConnections(WebPool_Get(), kRequests);
    ready = true;
  }

  bool StartNginx() {
    return SideBySide_StartNginx(root.string(), port,
                                 "log_format sent '$bytes_sent $request';\n  access_log " +
                                     root.string() + "/logs/access.log sent");
  }

  ~Site() {
    runtime.reset();
    SideBySide_StopNginx(root.string());
    std::error_code ignored;
    if (!root.empty() && !kept) fs::remove_all(root, ignored);
    // A kept folder keeps its published sets; what the runs made goes.
    if (!root.empty() && kept)
      for (const fs::path &folder : {fs::path("state"), fs::path("pending"), fs::path("update"),
                                     fs::path("update-base"), fs::path("verify"), fs::path("zsync"),
                                     fs::path("curl"), fs::path("logs/access.log")})
        fs::remove_all(root / folder, ignored);
  }

  std::string Url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  fs::path Clear(const std::string &folder) const {
    std::error_code ignored;
    fs::remove_all(root / folder, ignored);
    fs::create_directories(root / folder);
    return root / folder;
  }
  int64_t LogSize() const {
    std::error_code error;
    auto size = fs::file_size(root / "logs/access.log", error);
    return error ? 0 : static_cast<int64_t>(size);
  }
  // The bytes nginx sent since the log had mark bytes.
  int64_t SentSince(int64_t mark) const {
    std::ifstream log(root / "logs/access.log", std::ios::binary);
    log.seekg(mark);
    int64_t total = 0;
    for (std::string line; std::getline(log, line);) total += std::atoll(line.c_str());
    return total;
  }

  std::string Config(const std::string &name, const std::string &remote_id, const fs::path &folder,
                     bool pending) const {
    std::string text = "{\"repository\": " + Quote(name) + ", \"metafile\": " +
                       Quote((root / "state" / name / "metafile.json").string()) + ", \"remoteId\": " +
                       Quote(remote_id) + ", \"catalog\": " + Quote(Url("/cat")) +
                       ", \"local\": {\"type\": \"file\", \"path\": " + Quote(folder.string()) + "}";
    if (pending)
      text += ", \"pending\": {\"type\": \"filePiece\", \"path\": " + Quote((root / "pending" / name).string()) + "}";
    return text + "}";
  }
  static std::string AppConfig() {
    return "{\"storage\": {\"requests\": " + std::to_string(kRequests) +
           ", \"fileCompletes\": 10, \"partialExtension\": \".tarnopartial\", "
           "\"pieceFormat\": \"{targetInfoHash}/{targetDigest}.tarnopiece\", "
           "\"deltaFormat\": \"{sourceInfoHash}/{targetDigest}.tarnodelta\", \"deltaCacheSize\": 33554432, "
           "\"lockDirectory\": \"\", \"skipTimestamp\": false, \"skipAttributes\": false, \"selfUpdate\": false}}";
  }

  // One refresh and synchronisation, timed from the start to the shut-down.
  SyncResult Sync(const std::string &config_text, bool use_delta) {
    SyncResult result;
    TestRoot config(config_text.c_str());
    TestRoot app(AppConfig().c_str());
    RepoRunOptions options;
    options.use_delta = use_delta;
    options.password = kPassword;
    options.limit_seconds = 900;
    RepoDriver driver;
    // KVT_REPO_BENCH_TRACE=FILE: every log line of the runs with the seconds
    // since the run's start, to see where the time goes between phases.
    const char *trace_path = getenv("KVT_REPO_BENCH_TRACE");
    std::mutex trace_lock;
    std::vector<std::pair<double, std::string>> trace;
    auto trace_start = Clock::now();
    if (trace_path != nullptr && trace_path[0] != '\0')
      driver.on_line = [&](const std::string &line) {
        double at = std::chrono::duration<double>(Clock::now() - trace_start).count();
        std::lock_guard<std::mutex> hold(trace_lock);
        trace.emplace_back(at, line);
      };
    SideBySide_ResetPeak();
    double cpu = SideBySide_SelfCpuSeconds();
    double pump_cpu = ThreadCpuSeconds();
    auto start = Clock::now();
    if (!driver.Start(config, app, options)) {
      result.note = "configuration refused";
      return result;
    }
    bool in_time = driver.Run();
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpu = SideBySide_SelfCpuSeconds() - cpu;
    result.pump_cpu = ThreadCpuSeconds() - pump_cpu;
    result.peak_kib = SideBySide_PeakKiB();
    int32_t source = 0, index = 0, type = 0, code = 0, code_ex = 0;
    Repository_GetLastError(driver.repository(), &source, &index, &type, &code, &code_ex);
    int32_t errors = Repository_GetErrorCount(driver.repository());
    result.ok = in_time && driver.Finished() && errors == 0;
    if (!result.ok)
      result.note = "finished " + std::to_string(driver.Finished()) + ", " + std::to_string(errors) +
                    " errors, last source " + std::to_string(source) + " code " + std::to_string(code) + "/" +
                    std::to_string(code_ex);
    std::vector<std::string> lines = driver.Lines();
    result.hits = StatusNumber(lines, "hits");
    result.misses = StatusNumber(lines, "misses");
    for (const std::string &line : lines) {
      result.pieces += line.rfind("Piece Complete (", 0) == 0 ? 1 : 0;
      if (line.find(" stopped (") != std::string::npos) result.phases += (result.phases.empty() ? "" : "; ") + line;
    }
    driver.Stop();
    if (!trace.empty()) {
      std::ofstream out(trace_path, std::ios::app);
      out << "---- run\n";
      for (const auto &entry : trace) out << std::fixed << entry.first << " " << entry.second << "\n";
    }
    return result;
  }
};

Site *g_site = nullptr;

bool SameFile(const fs::path &a, const fs::path &b) { return SideBySide_RunTool({"cmp", "-s", a.string(), b.string()}); }

// ---- Install ----------------------------------------------------------------------------------------

void BM_Install_Ours(benchmark::State &state) {
  Site &site = *g_site;
  if (!site.ready) return state.SkipWithError("the site is not ready");
  const Form &form = kForms[state.range(0)];
  std::string name = std::string("install-") + form.id;
  for (auto _ : state) {
    fs::path folder = site.Clear(name);
    site.Clear("state/" + name);
    SyncResult run = site.Sync(site.Config(name, form.id, folder, false), true);
    state.SetIterationTime(run.seconds);
    site.tallies[name].Add(run.cpu, SideBySide_SetBytes(), run.peak_kib);
    site.tallies[name].pump_cpu += run.pump_cpu;
    Counters(state, run.cpu, SideBySide_SetBytes(), run.peak_kib);
    if (!run.ok) std::printf("%s: %s\n", name.c_str(), run.note.c_str());
    if (!run.ok || !SideBySide_SameSizes(folder.string())) state.SkipWithError("install");
    site.Clear(name);
  }
  state.SetBytesProcessed(state.iterations() * SideBySide_SetBytes());
}

void BM_Install_Curl(benchmark::State &state) {
  Site &site = *g_site;
  if (!site.ready) return state.SkipWithError("the site is not ready");
  for (auto _ : state) {
    fs::path folder = site.Clear("curl");
    std::vector<std::string> args = {"curl", "-s", "-Z", "--parallel-max", std::to_string(kRequests),
                                     "--remote-name-all", "--output-dir", folder.string()};
    for (const std::string &object : site.objects) args.push_back(site.Url("/pieces/plain/" + object));
    SideBySideToolRun run = SideBySide_RunTimed(site.root.string(), args);
    state.SetIterationTime(run.seconds);
    site.tallies["curl"].Add(run.cpu, SideBySide_SetBytes(), run.peak_kib);
    Counters(state, run.cpu, SideBySide_SetBytes(), run.peak_kib);
    if (!run.ok || !fs::exists(folder / site.objects.back())) state.SkipWithError("curl");
    site.Clear("curl");
  }
  state.SetBytesProcessed(state.iterations() * SideBySide_SetBytes());
}

// ---- Update -----------------------------------------------------------------------------------------

// v1 installed once; every run starts from a copy of it (times and modes kept).
bool PrepareUpdate(Site &site) {
  if (!site.update_base) {
    fs::path folder = site.Clear("update-base");
    site.Clear("state/update-base");
    SyncResult run = site.Sync(site.Config("update-base", "u1", folder, false), true);
    if (!run.ok) {
      std::printf("installing v1: %s\n", run.note.c_str());
      return false;
    }
    site.update_base = true;
  }
  std::error_code ignored;
  for (const char *folder : {"update", "state/update", "pending/update"}) fs::remove_all(site.root / folder, ignored);
  fs::create_directories(site.root / "state");
  // The copy's 100 MB go to the disk before the run: a user's installed
  // files were written long before an update, and the run's own writes and
  // syncs would otherwise queue behind the copy's writeback.
  return SideBySide_RunTool({"cp", "-a", (site.root / "update-base").string(), (site.root / "update").string()}) &&
         SideBySide_RunTool({"cp", "-a", (site.root / "state/update-base").string(),
                             (site.root / "state/update").string()}) &&
         SideBySide_RunTool({"sync", "-f", (site.root / "update").string()});
}

void BM_Update_Ours(benchmark::State &state) {
  Site &site = *g_site;
  if (!site.ready) return state.SkipWithError("the site is not ready");
  int64_t target = SideBySide_FileSize((site.root / "www/zs/v2.bin").string());
  for (auto _ : state) {
    if (!PrepareUpdate(site)) return state.SkipWithError("preparing the update");
    int64_t mark = site.LogSize();
    SyncResult run = site.Sync(site.Config("update", "u2", site.root / "update", true), true);
    state.SetIterationTime(run.seconds);
    Tally &tally = site.tallies["update"];
    tally.Add(run.cpu, target, run.peak_kib);
    Counters(state, run.cpu, target, run.peak_kib);
    tally.pump_cpu += run.pump_cpu;
    tally.fetched += site.SentSince(mark);
    tally.hits = run.hits;
    tally.misses = run.misses;
    tally.pieces = run.pieces;
    tally.phases = run.phases;
    if (!run.ok) std::printf("update: %s\n", run.note.c_str());
    if (!run.ok || !SameFile(site.root / "update/data.bin", site.root / "www/zs/v2.bin")) state.SkipWithError("update");
  }
  state.SetBytesProcessed(state.iterations() * target);
}

void BM_Update_Zsync(benchmark::State &state) {
  Site &site = *g_site;
  if (!site.ready) return state.SkipWithError("the site is not ready");
  int64_t target = SideBySide_FileSize((site.root / "www/zs/v2.bin").string());
  for (auto _ : state) {
    fs::path folder = site.Clear("zsync");
    int64_t mark = site.LogSize();
    // zsync keeps its part file beside the output; the seed is v1.
    SideBySideToolRun run = SideBySide_RunTimed(site.root.string(), {"zsync", "-q", "-i", (site.root / "upd/v1/data.bin").string(), "-o",
                                       (folder / "v2.bin").string(), site.Url("/zs/v2.bin.zsync")});
    state.SetIterationTime(run.seconds);
    Tally &tally = site.tallies["zsync"];
    tally.Add(run.cpu, target, run.peak_kib);
    Counters(state, run.cpu, target, run.peak_kib);
    tally.fetched += site.SentSince(mark);
    if (!run.ok || !SameFile(folder / "v2.bin", site.root / "www/zs/v2.bin")) state.SkipWithError("zsync");
  }
  state.SetBytesProcessed(state.iterations() * target);
}

// ---- Verify -----------------------------------------------------------------------------------------

// The tree both verify runs read, installed once by whichever runs first.
bool EnsureVerifyTree(Site &site) {
  if (site.verify_installed) return true;
  site.Clear("verify");
  site.Clear("state/verify");
  SyncResult run = site.Sync(site.Config("verify", "plain", site.root / "verify", false), true);
  if (!run.ok) std::printf("verify install: %s\n", run.note.c_str());
  site.verify_installed = run.ok && SideBySide_SameSizes((site.root / "verify").string());
  return site.verify_installed;
}

void BM_Verify_Ours(benchmark::State &state) {
  Site &site = *g_site;
  if (!site.ready) return state.SkipWithError("the site is not ready");
  if (!EnsureVerifyTree(site)) return state.SkipWithError("verify install");
  std::string config = site.Config("verify", "plain", site.root / "verify", false);
  for (auto _ : state) {
    int64_t mark = site.LogSize();
    SyncResult run = site.Sync(config, false);
    state.SetIterationTime(run.seconds);
    Tally &tally = site.tallies["verify"];
    tally.Add(run.cpu, SideBySide_SetBytes(), run.peak_kib);
    Counters(state, run.cpu, SideBySide_SetBytes(), run.peak_kib);
    tally.pump_cpu += run.pump_cpu;
    tally.fetched += site.SentSince(mark);
    tally.hits = run.hits;
    tally.misses = run.misses;
    tally.pieces = run.pieces;
    tally.phases = run.phases;
    if (!run.ok) std::printf("verify: %s\n", run.note.c_str());
    if (!run.ok) state.SkipWithError("verify");
  }
  state.SetBytesProcessed(state.iterations() * SideBySide_SetBytes());
}

void BM_Verify_Sha256sum(benchmark::State &state) {
  Site &site = *g_site;
  if (!site.ready) return state.SkipWithError("the site is not ready");
  if (!EnsureVerifyTree(site)) return state.SkipWithError("verify install");
  std::vector<std::string> args = {"sha256sum"};
  for (const auto &file : SideBySide_SetFiles()) args.push_back((site.root / "verify" / file.first).string());
  for (auto _ : state) {
    SideBySideToolRun run = SideBySide_RunTimed(site.root.string(), args);
    state.SetIterationTime(run.seconds);
    site.tallies["sha256sum"].Add(run.cpu, SideBySide_SetBytes(), run.peak_kib);
    Counters(state, run.cpu, SideBySide_SetBytes(), run.peak_kib);
    if (!run.ok) state.SkipWithError("sha256sum");
  }
  state.SetBytesProcessed(state.iterations() * SideBySide_SetBytes());
}

BENCHMARK(BM_Install_Ours)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Install_Curl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update_Zsync)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify_Sha256sum)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

class RepositoryReporter : public SideBySideReporter {
public:
  void PrintSummary() override {
    if (g_site == nullptr) return;
    std::printf("\nmedians (MB = 10^6 bytes)\n");
    double set_mb = static_cast<double>(SideBySide_SetBytes()) / 1e6;
    double ours = 0, peer = 0;
    if (Pair("BM_Install_Ours/0", "BM_Install_Curl", &ours, &peer))
      std::printf("install plain: ours %.0f MB/s, curl %.0f MB/s, ratio %.2fx (target 0.80x)\n", set_mb / (ours / 1e3),
                  set_mb / (peer / 1e3), peer / ours);
    for (int form = 1; form <= 2; ++form)
      if (Pair("BM_Install_Ours/" + std::to_string(form), "BM_Install_Curl", &ours, &peer))
        std::printf("install %s: ours %.0f MB/s (%.2fx curl's plain)\n", kForms[form].id, set_mb / (ours / 1e3),
                    peer / ours);
    const auto &tallies = g_site->tallies;
    double target_mb = static_cast<double>(kUpdateSize) / 1e6;
    if (Pair("BM_Update_Ours", "BM_Update_Zsync", &ours, &peer)) {
      auto fetched = [&](const char *name) {
        auto found = tallies.find(name);
        return found == tallies.end() || found->second.runs == 0 ? 0.0
                                                                  : static_cast<double>(found->second.fetched) / found->second.runs;
      };
      std::printf("update: ours %.0f MB/s, zsync %.0f MB/s, ratio %.2fx (target 1.00x); fetched per run: ours %.0f "
                  "bytes, zsync %.0f bytes (target: ours <= zsync)\n",
                  target_mb / (ours / 1e3), target_mb / (peer / 1e3), peer / ours, fetched("update"), fetched("zsync"));
    }
    if (Pair("BM_Verify_Ours", "BM_Verify_Sha256sum", &ours, &peer))
      std::printf("verify: ours %.0f MB/s, sha256sum %.0f MB/s, ratio %.2fx (target 0.90x)\n", set_mb / (ours / 1e3),
                  set_mb / (peer / 1e3), peer / ours);
    std::printf("\nper side over its runs: CPU per GB of target, peak RSS, bytes nginx sent, offset cache\n");
    for (const auto &entry : tallies) {
      const Tally &tally = entry.second;
      if (tally.runs == 0 || tally.bytes == 0) continue;
      double gb = static_cast<double>(tally.bytes) / 1e9;
      std::printf("  %-15s CPU %.2f s/GB", entry.first.c_str(), tally.cpu / gb);
      if (tally.pump_cpu > 0) std::printf(" (main-thread pump %.2f)", tally.pump_cpu / gb);
      std::printf(", peak %.1f MiB", static_cast<double>(tally.peak_kib) / 1024);
      if (entry.first.rfind("install-", 0) == 0 || entry.first == "update" || entry.first == "verify")
        std::printf(" (%.1f MiB of it files)", static_cast<double>(SideBySide_FileKiB()) / 1024);
      if (tally.fetched > 0) std::printf(", sent %lld bytes/run", static_cast<long long>(tally.fetched / tally.runs));
      if (tally.pieces > 0) std::printf(", %d pieces logged complete", tally.pieces);
      if (tally.hits >= 0) std::printf(", cache hits %lld, misses %lld", static_cast<long long>(tally.hits),
                                       static_cast<long long>(tally.misses));
      std::printf("\n");
      if (!tally.phases.empty()) std::printf("    last run: %s\n", tally.phases.c_str());
    }
    std::printf("load average at the end: %s\n", SideBySide_LoadAverage().c_str());
  }
};

} // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--benchmark_filter=", 0) == 0 && arg.find("Update") != std::string::npos &&
        arg.find("Install") == std::string::npos && arg.find("Verify") == std::string::npos)
      g_need_sets = false;
  }
  RepositoryReporter reporter;
  return SideBySide_Main(argc, argv, 3, &g_site, &reporter);
}
