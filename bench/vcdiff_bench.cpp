// VCDIFF decoding against xdelta3 -d, run as a real process, on the same
// delta: a 100 MB random source and a target in which 1% of the bytes were
// replaced, in runs of 1 to 32 bytes scattered over the whole file. The
// delta is made once by xdelta3 -e (no secondary compression, no
// application header, no checksums) in a temporary folder removed at exit.
//
// Three measurements: our decoder on buffers already in memory; our
// decoder including reading the source and the delta from their files (the
// work the xdelta3 process also does) into buffers taken as the program
// takes its buffers of megabytes (Platform_AllocateLargeBuffer), afresh
// for each decode; and the xdelta3 process itself, output to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/linux/platform.h"
#include "core/vcdiffcodetable.h"
#include "core/vcdiffdecoder.h"

extern char **environ;

namespace {

constexpr int64_t kTargetSize = 100 * 1000 * 1000;
constexpr const char *kXdelta3 = "/usr/bin/xdelta3";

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
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  pid_t got;
  while ((got = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return fclose(file) == 0 && ok;
}

// The program's own allocation for buffers of megabytes: a page fault costs
// microseconds on a virtual machine, and a fresh 100 MB buffer faults once
// per page from the general allocator.
template <typename T> struct LargeBufferAllocator {
  using value_type = T;
  LargeBufferAllocator() = default;
  template <typename U> LargeBufferAllocator(const LargeBufferAllocator<U> &) {}
  T *allocate(size_t count) {
    void *block = Platform_AllocateLargeBuffer(static_cast<int64_t>(count * sizeof(T)));
    if (block == nullptr) std::abort();
    return static_cast<T *>(block);
  }
  void deallocate(T *block, size_t count) { Platform_FreeLargeBuffer(block, static_cast<int64_t>(count * sizeof(T))); }
  template <typename U> bool operator==(const LargeBufferAllocator<U> &) const { return true; }
  template <typename U> bool operator!=(const LargeBufferAllocator<U> &) const { return false; }
};
using FileBytes = std::vector<uint8_t, LargeBufferAllocator<uint8_t>>;

template <typename Bytes> bool ReadFile(const std::string &path, Bytes *bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  if (fstat(fd, &info) != 0) {
    close(fd);
    return false;
  }
  bytes->resize(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes->size()) {
    ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == bytes->size();
}

// The windows of an RFC delta file: the file header skipped, each window
// cut out by its own lengths.
bool SplitWindows(const std::vector<uint8_t> &file, std::vector<std::pair<int32_t, int32_t>> *out) {
  int32_t length = static_cast<int32_t>(file.size());
  if (length < 5 || (file[4] & 0x03) != 0) return false;
  int32_t at = 5;
  int64_t value = 0;
  if ((file[4] & 0x04) != 0) {
    if (!VCDiffCodeTable_ReadInt64(file.data(), length, &at, &value)) return false;
    at += static_cast<int32_t>(value);
  }
  while (at < length) {
    int32_t start = at;
    uint8_t indicator = file[at++];
    if ((indicator & 0x03) != 0) {
      if (!VCDiffCodeTable_ReadInt64(file.data(), length, &at, &value)) return false;
      if (!VCDiffCodeTable_ReadInt64(file.data(), length, &at, &value)) return false;
    }
    if (!VCDiffCodeTable_ReadInt64(file.data(), length, &at, &value) || value > length - at)
      return false;
    at += static_cast<int32_t>(value);
    out->push_back({start, at - start});
  }
  return true;
}

struct BenchData {
  std::string root;
  std::string source_path, target_path, delta_path;
  std::vector<uint8_t> source, target, delta;
  std::vector<std::pair<int32_t, int32_t>> windows;
  bool ready = false;

  BenchData() {
    const char *tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kvt-vcdiff-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    root = pattern;
    source_path = root + "/source";
    target_path = root + "/target";
    delta_path = root + "/delta";
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&state] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    source.resize(kTargetSize);
    for (size_t i = 0; i + 8 <= source.size(); i += 8) {
      uint64_t word = next();
      memcpy(source.data() + i, &word, 8);
    }
    target = source;
    int64_t changed = 0;
    while (changed < kTargetSize / 100) {
      size_t at = next() % (target.size() - 32);
      size_t size = 1 + next() % 32;
      for (size_t i = 0; i < size; i++) target[at + i] = static_cast<uint8_t>(~target[at + i]);
      changed += static_cast<int64_t>(size);
    }
    if (!WriteFile(source_path, source) || !WriteFile(target_path, target)) return;
    if (!RunProcess({kXdelta3, "-e", "-S", "none", "-A", "-n", "-s", source_path, target_path,
                     delta_path}))
      return;
    if (!ReadFile(delta_path, &delta) || !SplitWindows(delta, &windows)) return;
    ready = true;
  }
  ~BenchData() {
    for (const std::string &path : {source_path, target_path, delta_path})
      if (!path.empty()) unlink(path.c_str());
    if (!root.empty()) rmdir(root.c_str());
  }
};

BenchData &Data() {
  static BenchData data;
  return data;
}

// Decodes every window of delta into out; false on any failure.
template <typename Bytes>
bool DecodeAll(VCDiff *decoder, const BenchData &data, const Bytes &source, const Bytes &delta, Bytes *out) {
  int32_t position = 0;
  for (const auto &[start, length] : data.windows) {
    VCDiff_SetDelta(decoder, delta.data() + start, length);
    if (!VCDiff_ReadWindow(decoder)) return false;
    int64_t offset = VCDiff_GetSourceSegmentPosition(decoder);
    int64_t size = VCDiff_GetSourceSegmentSize(decoder);
    int64_t available = static_cast<int64_t>(source.size());
    if (offset > available) return false;
    VCDiff_SetSource(decoder, source.data() + offset,
                     static_cast<int32_t>(std::min(size, available - offset)));
    if (!VCDiff_DecodeWindow(decoder, out->data(), static_cast<int32_t>(out->size()), &position))
      return false;
  }
  return position == static_cast<int32_t>(out->size());
}

void Report(benchmark::State &state, const BenchData &data) {
  state.SetBytesProcessed(state.iterations() * kTargetSize);
  state.counters["delta_bytes"] = static_cast<double>(data.delta.size());
  state.counters["windows"] = static_cast<double>(data.windows.size());
}

void BM_VCDiffDecodeInMemory(benchmark::State &state) {
  BenchData &data = Data();
  if (!data.ready) {
    state.SkipWithError("could not make the delta with xdelta3");
    return;
  }
  VCDiff *decoder = VCDiff_Create();
  std::vector<uint8_t> out(kTargetSize);
  if (!DecodeAll(decoder, data, data.source, data.delta, &out) || out != data.target) {
    VCDiff_Release(&decoder);
    state.SkipWithError("decoded target differs");
    return;
  }
  for (auto _ : state) {
    bool ok = DecodeAll(decoder, data, data.source, data.delta, &out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  VCDiff_Release(&decoder);
  Report(state, data);
}
BENCHMARK(BM_VCDiffDecodeInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VCDiffDecodeFromFiles(benchmark::State &state) {
  BenchData &data = Data();
  if (!data.ready) {
    state.SkipWithError("could not make the delta with xdelta3");
    return;
  }
  VCDiff *decoder = VCDiff_Create();
  for (auto _ : state) {
    // Taken afresh each time, as the xdelta3 process takes its memory.
    FileBytes source, delta, out(kTargetSize);
    bool ok = ReadFile(data.source_path, &source) && ReadFile(data.delta_path, &delta) &&
              DecodeAll(decoder, data, source, delta, &out);
    if (!ok) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(out.data());
  }
  VCDiff_Release(&decoder);
  Report(state, data);
}
BENCHMARK(BM_VCDiffDecodeFromFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Xdelta3Decode(benchmark::State &state) {
  BenchData &data = Data();
  if (!data.ready) {
    state.SkipWithError("could not make the delta with xdelta3");
    return;
  }
  for (auto _ : state) {
    if (!RunProcess({kXdelta3, "-d", "-c", "-s", data.source_path, data.delta_path}))
      state.SkipWithError("xdelta3 -d failed");
  }
  Report(state, data);
}
BENCHMARK(BM_Xdelta3Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
