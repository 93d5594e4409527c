// Asynchronous file writes on the I/O completion worker pool against plain
// pwrite in one thread: a 256 MiB file written in 64 KiB pieces, all pieces
// issued at once and waited for, into a temporary folder removed at the end.
// A third variant writes through the pool with at most 16 pieces in flight.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/asyncfile.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/thread.h"

namespace {

// Measures how fast one buffer reaches a file by three routes: pool writes issued all at once,
// pool writes under a limit, and a plain pwrite loop. The buffer, the folder and the runtime
// behind the pool live in one BenchData, shared by the three and built on first use. In the pool
// variants the issuing thread queues pieces, OnWritten counts them on completion, and the issuer
// leaves an iteration only when the count reaches kPieces.
constexpr int64_t kFileSize = int64_t{256} << 20;
constexpr uint32_t kPiece = 64 * 1024;
// 256 MiB / 64 KiB = 4096 pieces with no remainder, so the loops need no shorter last piece.
constexpr int64_t kPieces = kFileSize / kPiece;

struct BenchData {
  std::string folder;
  std::vector<char> data;
  BenchData() : data(kFileSize) {
    char name[] = "/tmp/kvt-asyncfile-bench-XXXXXX";
    if (mkdtemp(name) != nullptr) folder = name;
    for (size_t n = 0; n < data.size(); n++) data[n] = static_cast<char>((n * 131) >> 7);
    Thread_Init();
    EventQueue_InitGlobal();
    IOWorker_Init();
  }
  ~BenchData() {
    IOWorker_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninit();
    unlink((folder + "/async.bin").c_str());
    unlink((folder + "/pwrite.bin").c_str());
    rmdir(folder.c_str());
  }
};

// Both callers fetch this before their timing loop, so filling 256 MiB and starting the workers is
// not measured.
BenchData &Data() {
  static BenchData data;
  return data;
}

// Counts completions and wakes the issuer.
struct Waiter {
  std::mutex lock;
  std::condition_variable done;
  int64_t completed = 0;
  std::atomic<int32_t> errors{0};
};

void OnWritten(AsyncFile *, void *user, int64_t, void *, uint32_t, int32_t error) {
  Waiter *waiter = static_cast<Waiter *>(user);
  if (error != 0) waiter->errors.fetch_add(1);
  // Counting and notifying under the lock matters because the waiter sits on the issuer's stack:
  // the issuer cannot return from its wait and go on to destroy it while notify_all still runs. An
  // error is added before its piece is counted, so the final count covers it.
  std::lock_guard<std::mutex> hold(waiter->lock);
  waiter->completed++;
  waiter->done.notify_all();
}

void WriteThroughPool(benchmark::State &state, int64_t window) {
  BenchData &data = Data();
  std::string path = data.folder + "/async.bin";
  for (auto _ : state) {
    AsyncFile *file = AsyncFile_Create();
    if (!AsyncFile_Open(file, path.c_str(), ASYNCFILE_WRITE)) {
      state.SkipWithError("open failed");
      break;
    }
    Waiter waiter;
    for (int64_t n = 0; n < kPieces; n++) {
      if (window > 0) {
        std::unique_lock<std::mutex> hold(waiter.lock);
        // With window 16 and n = 20 this waits until 5 pieces are complete: 15 are in flight, and
        // the next one makes 16. A window of 0 skips the wait.
        waiter.done.wait(hold, [&] { return n - waiter.completed < window; });
      }
      AsyncFile_WriteAsync(file, n * kPiece, data.data.data() + n * kPiece, kPiece, &waiter,
                           OnWritten);
    }
    {
      std::unique_lock<std::mutex> hold(waiter.lock);
      waiter.done.wait(hold, [&] { return waiter.completed == kPieces; });
    }
    while (AsyncFile_HasPendingWrites(file)) sched_yield();
    AsyncFile_Release(&file);
    if (waiter.errors.load() != 0) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

void BM_AsyncFileWriteAllAtOnce(benchmark::State &state) { WriteThroughPool(state, 0); }
void BM_AsyncFileWriteWindow16(benchmark::State &state) { WriteThroughPool(state, 16); }

void BM_PwriteOneThread(benchmark::State &state) {
  BenchData &data = Data();
  std::string path = data.folder + "/pwrite.bin";
  for (auto _ : state) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      state.SkipWithError("open failed");
      break;
    }
    for (int64_t n = 0; n < kPieces; n++) {
      // A short write counts as a failure too; nothing is retried.
      if (pwrite(fd, data.data.data() + n * kPiece, kPiece, n * kPiece) != kPiece) {
        state.SkipWithError("pwrite failed");
        break;
      }
    }
    close(fd);
  }
  state.SetBytesProcessed(state.iterations() * kFileSize);
}

// Wall time is used because the pool's writes run on other threads, whose work the main thread's
// CPU time would not show.
BENCHMARK(BM_AsyncFileWriteAllAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsyncFileWriteWindow16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PwriteOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
