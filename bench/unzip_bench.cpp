// Extraction and tree copy against the system's tools, side by side:
// - the archive: 3,204 files (3,000 text files of 1-64 KiB, 200 mixed files
//   of 1-5 MiB, 4 random files), made once by `zip -6 -r` from a tree this
//   program generates from a fixed seed;
// - unzip: the zip layer's checked extraction of every entry against
//   `bsdtar -xf` of the same archive, each into a fresh folder;
// - copy: File_CopyDirectory of the extracted tree against `cp -a`.
// Repetitions are interleaved; medians are what to compare. Everything lives
// under one temporary folder (TMPDIR or /tmp) that is deleted at the end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "core/core.h"
#include "core/file.h"
#include "core/zipfs.h"

namespace {

namespace fs = std::filesystem;

std::string g_root;    // the temporary folder
std::string g_archive; // the archive
std::string g_tree;    // an extracted tree, the copy's source
int g_serial = 0;

std::string Fresh(const char *what) { return g_root + "/" + what + std::to_string(g_serial++); }

void WriteFile(const std::string &path, const std::string &data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Words from a small vocabulary: text that deflates as source code does.
std::string Text(std::mt19937_64 &random, size_t size) {
  static const char *const kWords[] = {"install", "package", "version", "config", "return",
                                       "static",  "const",   "value",   "string", "update",
                                       "folder",  "path",    "error",   "task",   "workflow"};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += kWords[random() % 15];
    out += random() % 9 == 0 ? '\n' : ' ';
  }
  out.resize(size);
  return out;
}

std::string Random(std::mt19937_64 &random, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t value = random();
    memcpy(&out[i], &value, 8);
  }
  return out;
}

bool MakeArchive() {
  std::mt19937_64 random(20261215);
  std::string src = g_root + "/src";
  for (int i = 0; i < 3000; i++)
    WriteFile(src + "/text/d" + std::to_string(i % 40) + "/t" + std::to_string(i) + ".txt",
              Text(random, 1024 + random() % (63 * 1024)));
  for (int i = 0; i < 200; i++) {
    size_t size = (1 + random() % 5) << 20;
    std::string data = Text(random, size / 2) + Random(random, size - size / 2);
    WriteFile(src + "/mixed/m" + std::to_string(i) + ".bin", data);
  }
  for (int i = 0; i < 4; i++)
    WriteFile(src + "/random/r" + std::to_string(i) + ".bin", Random(random, 48u << 20));
  g_archive = g_root + "/bench.zip";
  std::string command = "cd '" + src + "' && zip -q -6 -r '" + g_archive + "' .";
  return std::system(command.c_str()) == 0;
}

// Runs a tool to its end; false when it failed.
bool RunTool(const std::vector<std::string> &args) {
  pid_t pid = SideBySide_Spawn(args, "/dev/null");
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void BM_Unzip_Ours(benchmark::State &state) {
  for (auto _ : state) {
    std::string out = Fresh("ours");
    auto start = std::chrono::steady_clock::now();
    uint32_t error = 0;
    ZipArchive *archive = ZipArchive_Open(g_archive.c_str(), &error);
    ZipExtractOptions options{nullptr, nullptr, nullptr, nullptr, 750};
    int32_t result = archive != nullptr ? ZipArchive_ExtractMatching(archive, out.c_str(), &options, &error)
                                        : ZIP_EXTRACT_IO_ERROR;
    ZipArchive_Close(&archive);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (result != ZIP_EXTRACT_OK) state.SkipWithError("extraction failed");
    if (g_tree.empty()) g_tree = out;
    else fs::remove_all(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(g_archive)));
}
BENCHMARK(BM_Unzip_Ours)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Unzip_Bsdtar(benchmark::State &state) {
  for (auto _ : state) {
    std::string out = Fresh("bsdtar");
    fs::create_directories(out);
    auto start = std::chrono::steady_clock::now();
    bool ok = RunTool({"/usr/bin/bsdtar", "-xf", g_archive, "-C", out});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("bsdtar failed");
    fs::remove_all(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(g_archive)));
}
BENCHMARK(BM_Unzip_Bsdtar)->UseManualTime()->Unit(benchmark::kMillisecond);

std::string Tree() {
  if (g_tree.empty()) {
    g_tree = Fresh("tree");
    std::string command = "cd '" + g_root + "' && mkdir -p '" + g_tree + "' && bsdtar -xf '" + g_archive +
                          "' -C '" + g_tree + "'";
    std::system(command.c_str());
  }
  return g_tree;
}

void BM_DirectoryCopy_Ours(benchmark::State &state) {
  std::string source = Tree();
  for (auto _ : state) {
    std::string out = Fresh("copy");
    auto start = std::chrono::steady_clock::now();
    bool ok = File_CopyDirectory(source.c_str(), out.c_str(), true, true);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("copy failed");
    fs::remove_all(out);
  }
}
BENCHMARK(BM_DirectoryCopy_Ours)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DirectoryCopy_CpA(benchmark::State &state) {
  std::string source = Tree();
  for (auto _ : state) {
    std::string out = Fresh("cp");
    auto start = std::chrono::steady_clock::now();
    bool ok = RunTool({"/bin/cp", "-a", source, out});
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("cp failed");
    fs::remove_all(out);
  }
}
BENCHMARK(BM_DirectoryCopy_CpA)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  if (!SideBySide_Initialize(argc, argv, 3)) return 1;
  const char *tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kvt-unzip-bench-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) return 1;
  g_root = base;
  int code = 1;
  if (MakeArchive()) {
    fs::remove_all(g_root + "/src");
    benchmark::RunSpecifiedBenchmarks();
    code = 0;
  }
  benchmark::Shutdown();
  fs::remove_all(g_root);
  return code;
}
