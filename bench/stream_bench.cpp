// The buffered stream reading a 100 MB file byte by byte and in blocks,
// against a plain read(2) loop and against `cat file > /dev/null` run as a
// real process. Every run reads the file from the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/bufstream.h"
#include "core/stream.h"

extern char **environ;

namespace {

constexpr int64_t kFileSize = 100LL * 1000 * 1000;

// The 100 MB temporary file, created on first use and removed at exit.
class TempFile {
public:
  TempFile() {
    char name[] = "/tmp/kvt-stream-bench-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
      perror("mkstemp");
      abort();
    }
    path_ = name;
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>((i * 131) & 0xFF);
    int64_t left = kFileSize;
    while (left > 0) {
      size_t n = static_cast<size_t>(left < static_cast<int64_t>(block.size()) ? left : block.size());
      if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
        perror("write");
        abort();
      }
      left -= static_cast<int64_t>(n);
    }
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

const std::string &BenchFile() {
  static TempFile file;
  return file.path();
}

// The smallest stream kind over a descriptor: read, write, seek, tell.
struct FdStream {
  Stream stream;
  int fd;
};

bool FdRead(void *self, void *buffer, int32_t length, int32_t *got) {
  ssize_t n;
  do {
    n = read(static_cast<FdStream *>(self)->fd, buffer, static_cast<size_t>(length));
  } while (n < 0 && errno == EINTR);
  *got = n > 0 ? static_cast<int32_t>(n) : 0;
  return n > 0;
}

bool FdTell(void *self, int64_t *position) {
  off_t at = lseek(static_cast<FdStream *>(self)->fd, 0, SEEK_CUR);
  *position = at < 0 ? 0 : at;
  return at >= 0;
}

const StreamInterface kFdInterface = {
    .Peek = nullptr,  .Write = nullptr, .WriteAsync = nullptr, .Read = FdRead,
    .ReadAsync = nullptr, .Seek = nullptr, .Flush = nullptr,   .Tell = FdTell,
    .GetSize = nullptr, .IsOpen = nullptr, .Close = nullptr,
};

// Opens the file behind a buffered stream with a 4096-byte read buffer.
struct BufferedFile {
  FdStream inner;
  BufferedStream *buffered;
  BufferedFile() : inner{{&inner, &kFdInterface, 0, nullptr}, open(BenchFile().c_str(), O_RDONLY)} {
    buffered = BufferedStream_Create();
    BufferedStream_SetReadBufferSize(buffered, 4096);
    BufferedStream_SetInnerStream(buffered, &inner.stream);
  }
  ~BufferedFile() {
    BufferedStream_Release(&buffered);
    close(inner.fd);
  }
  Stream *get() { return BufferedStream_GetStream(buffered); }
};

void BM_BufferedByteByByte(benchmark::State &state) {
  BenchFile();
  for (auto _ : state) {
    BufferedFile file;
    Stream *stream = file.get();
    uint8_t byte = 0, sum = 0;
    int32_t got = 0;
    int64_t total = 0;
    while (Stream_ReadByte(stream, &byte, &got)) {
      sum = static_cast<uint8_t>(sum + byte);
      total++;
    }
    benchmark::DoNotOptimize(sum);
    if (total != kFileSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_BufferedByteByByte)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BufferedBlocks(benchmark::State &state) {
  BenchFile();
  std::vector<char> block(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    BufferedFile file;
    int32_t got = 0;
    int64_t total = 0;
    for (;;) {
      bool ok = Stream_Read(file.get(), block.data(), static_cast<int32_t>(block.size()), &got);
      total += got;
      if (!ok) break;
    }
    benchmark::DoNotOptimize(block.data());
    if (total != kFileSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_BufferedBlocks)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond)->Iterations(5);

// The floor: read(2) in 64 KiB blocks, no stream at all.
void BM_PlainRead(benchmark::State &state) {
  BenchFile();
  std::vector<char> block(65536);
  for (auto _ : state) {
    int fd = open(BenchFile().c_str(), O_RDONLY);
    int64_t total = 0;
    ssize_t n;
    while ((n = read(fd, block.data(), block.size())) > 0) total += n;
    close(fd);
    if (total != kFileSize) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(5);

// `cat file > /dev/null` as a real process, started with posix_spawn.
void BM_CatProcess(benchmark::State &state) {
  const std::string &path = BenchFile();
  for (auto _ : state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>("cat"), const_cast<char *>(path.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}
// The work happens in the child, so the figure is wall-clock time.
BENCHMARK(BM_CatProcess)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
