// The file layer against the system's own tools, run as real processes on
// the same data: a 1 GiB file copy against cp, a 20,000-file tree copy
// against cp -a, and the walk and size of a 200,000-entry tree against find
// and du. The data lives in one temporary folder, removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/file.h"

extern char **environ;

namespace {

constexpr int64_t kBigFileSize = int64_t{1} << 30;
constexpr int kCopyTreeFiles = 20000;  // 20 x 10 folders of 100 files
constexpr int kWalkTreeFiles = 200000; // 200 x 10 folders of 100 files

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return ::remove(path); }

void RemoveTree(const std::string &path) {
  if (!path.empty()) nftw(path.c_str(), RemoveEntry, 64, FTW_DEPTH | FTW_PHYS);
}

// Runs a program with its argument array (never a shell), its output
// dropped; true when it exited with 0.
bool RunProcess(const std::vector<std::string> &arguments) {
  std::vector<char *> argv;
  for (const std::string &argument : arguments)
    argv.push_back(const_cast<char *>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The benchmark data, made on first use and removed when the program ends.
struct BenchData {
  std::string root;
  bool big_file = false;
  bool copy_tree = false;
  bool walk_tree = false;

  ~BenchData() { RemoveTree(root); }

  const std::string &Root() {
    if (root.empty()) {
      const char *tmp = getenv("TMPDIR");
      std::string pattern =
          std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kvt-file-bench-XXXXXX";
      if (mkdtemp(pattern.data()) != nullptr) root = pattern;
    }
    return root;
  }

  std::string BigFile() {
    std::string path = Root() + "/big.bin";
    if (!big_file) {
      FILE *out = fopen(path.c_str(), "wb");
      std::vector<unsigned char> block(1 << 20);
      for (int64_t written = 0; out != nullptr && written < kBigFileSize;
           written += static_cast<int64_t>(block.size())) {
        for (size_t i = 0; i < block.size(); i++)
          block[i] = static_cast<unsigned char>((i * 131 + written / block.size()) & 0xFF);
        fwrite(block.data(), 1, block.size(), out);
      }
      if (out != nullptr) fclose(out);
      // On disk before any timing: no write-back of the set-up runs under a benchmark.
      sync();
      big_file = true;
    }
    return path;
  }

  static void MakeTree(const std::string &top, int top_count, int file_size) {
    std::string content(static_cast<size_t>(file_size), 'c');
    mkdir(top.c_str(), 0755);
    for (int a = 0; a < top_count; a++) {
      std::string first = top + "/dir" + std::to_string(a);
      mkdir(first.c_str(), 0755);
      for (int b = 0; b < 10; b++) {
        std::string second = first + "/sub" + std::to_string(b);
        mkdir(second.c_str(), 0750);
        for (int c = 0; c < 100; c++) {
          std::string file = second + "/file" + std::to_string(c) + ".dat";
          int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0) continue;
          if (write(fd, content.data(), content.size()) < 0) perror("write");
          close(fd);
        }
        symlink("file0.dat", (second + "/link").c_str());
      }
    }
  }

  std::string CopyTree() {
    std::string path = Root() + "/copy-source";
    if (!copy_tree) {
      MakeTree(path, kCopyTreeFiles / 1000, 1024);
      sync();
      copy_tree = true;
    }
    return path;
  }

  std::string WalkTree() {
    std::string path = Root() + "/walk";
    if (!walk_tree) {
      MakeTree(path, kWalkTreeFiles / 1000, 16);
      sync();
      walk_tree = true;
    }
    return path;
  }
};

BenchData g_data;

// ---- 1 GiB file copy ----------------------------------------------------------------

void BM_CopyFile1GiB(benchmark::State &state) {
  std::string source = g_data.BigFile();
  std::string target = g_data.Root() + "/big-copy.bin";
  for (auto _ : state) {
    uint32_t error = 0;
    if (!File_CopyFile(source.c_str(), target.c_str(), false, 1, &error, nullptr, nullptr))
      state.SkipWithError("File_CopyFile failed");
    state.PauseTiming();
    unlink(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBigFileSize);
}
BENCHMARK(BM_CopyFile1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CopyFile1GiB_cp(benchmark::State &state) {
  std::string source = g_data.BigFile();
  std::string target = g_data.Root() + "/big-copy.bin";
  for (auto _ : state) {
    if (!RunProcess({"cp", source, target})) state.SkipWithError("cp failed");
    state.PauseTiming();
    unlink(target.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kBigFileSize);
}
BENCHMARK(BM_CopyFile1GiB_cp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- 20,000-file tree copy ----------------------------------------------------------

void BM_CopyTree20k(benchmark::State &state) {
  std::string source = g_data.CopyTree();
  std::string target = g_data.Root() + "/copy-target";
  for (auto _ : state) {
    if (!File_CopyDirectory(source.c_str(), target.c_str(), false, true))
      state.SkipWithError("File_CopyDirectory failed");
    state.PauseTiming();
    RemoveTree(target);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCopyTreeFiles);
}
BENCHMARK(BM_CopyTree20k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CopyTree20k_cp_a(benchmark::State &state) {
  std::string source = g_data.CopyTree();
  std::string target = g_data.Root() + "/copy-target";
  for (auto _ : state) {
    if (!RunProcess({"cp", "-a", source, target})) state.SkipWithError("cp -a failed");
    state.PauseTiming();
    RemoveTree(target);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCopyTreeFiles);
}
BENCHMARK(BM_CopyTree20k_cp_a)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---- Walk and size of a 200,000-entry tree ------------------------------------------

bool CountEntry(DirectoryList *, void *user, int32_t, const char *) {
  ++*static_cast<int64_t *>(user);
  return true;
}

void BM_Walk200k(benchmark::State &state) {
  std::string root = g_data.WalkTree();
  int64_t entries = 0;
  for (auto _ : state) {
    entries = 0;
    DirectoryList list;
    DirectoryList_InitInPlace(&list);
    DirectoryList_SetCallback(&list, &entries, CountEntry);
    if (!DirectoryList_Walk(&list, root.c_str(), nullptr)) state.SkipWithError("walk failed");
    DirectoryList_UninitInPlace(&list);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_Walk200k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Walk200k_find(benchmark::State &state) {
  std::string root = g_data.WalkTree();
  for (auto _ : state) {
    if (!RunProcess({"find", root})) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_Walk200k_find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The walk when the caller reads each entry's size and modified time, as
// listings and copies do; find prints the same two fields.
struct Details {
  int64_t entries = 0;
  uint64_t bytes = 0;
  double newest = 0;
};

bool ReadDetails(DirectoryList *list, void *user, int32_t, const char *) {
  auto *details = static_cast<Details *>(user);
  details->entries++;
  details->bytes += DirectoryList_GetSize(list);
  double modified = DirectoryList_GetModifiedTime(list);
  if (modified > details->newest) details->newest = modified;
  return true;
}

void BM_Walk200kSizesTimes(benchmark::State &state) {
  std::string root = g_data.WalkTree();
  Details details;
  for (auto _ : state) {
    details = Details();
    DirectoryList list;
    DirectoryList_InitInPlace(&list);
    DirectoryList_SetCallback(&list, &details, ReadDetails);
    if (!DirectoryList_Walk(&list, root.c_str(), nullptr)) state.SkipWithError("walk failed");
    DirectoryList_UninitInPlace(&list);
  }
  state.counters["entries"] = static_cast<double>(details.entries);
  state.counters["bytes"] = static_cast<double>(details.bytes);
  state.SetItemsProcessed(state.iterations() * details.entries);
}
BENCHMARK(BM_Walk200kSizesTimes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Walk200kSizesTimes_find(benchmark::State &state) {
  std::string root = g_data.WalkTree();
  for (auto _ : state) {
    if (!RunProcess({"find", root, "-printf", "%s %T@\\n"})) state.SkipWithError("find failed");
  }
}
BENCHMARK(BM_Walk200kSizesTimes_find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_DirectorySize200k(benchmark::State &state) {
  std::string root = g_data.WalkTree() + "/";
  int64_t total = 0;
  for (auto _ : state) {
    if (!File_GetDirectorySize(root.c_str(), nullptr, &total)) state.SkipWithError("size failed");
  }
  state.counters["bytes_on_disk"] = static_cast<double>(total);
}
BENCHMARK(BM_DirectorySize200k)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_DirectorySize200k_du(benchmark::State &state) {
  std::string root = g_data.WalkTree();
  for (auto _ : state) {
    if (!RunProcess({"du", "-s", root})) state.SkipWithError("du failed");
  }
}
BENCHMARK(BM_DirectorySize200k_du)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace
