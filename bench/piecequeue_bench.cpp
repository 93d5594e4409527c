// The piece queue handing out every piece of a metafile and taking it back
// done, with 12 requests in flight as a copy keeps them: the time per piece
// at 1 000 000 pieces against the time per piece at 1 000. The next-piece
// scan starts at the first 64-bit word with an open piece, so the time per
// piece should not grow with the number of pieces.
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/piecequeue.h"
#include "base/storagerequest.h"
#include "bench/side_by_side.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/thread.h"

namespace {

constexpr int32_t kInFlight = 12;

MetaFile *MakeMetaFile(int32_t pieces) {
  MetaFile *metafile = MetaFile_Create();
  PieceList *list = MetaFile_GetPieceList(metafile);
  for (int32_t k = 0; k < pieces; ++k) {
    uint8_t digest[20] = {};
    std::memcpy(digest, &k, sizeof(k));
    PieceList_AddDigest(list, digest, sizeof(digest));
  }
  return metafile;
}

struct Site {
  MetaFile *small = nullptr;
  MetaFile *large = nullptr;

  Site() {
    Memory_InitMode(MEMORY_MODE_GUARDED);
    Thread_Init();
    EventQueue_InitGlobal();
    small = MakeMetaFile(1000);
    large = MakeMetaFile(1000000);
  }
  ~Site() {
    MetaFile_Release(&small);
    MetaFile_Release(&large);
    EventQueue_UninitGlobal();
  }
};

Site *g_site = nullptr;

// The owner: a pool of requests; a started piece finishes once 12 are running.
struct Owner {
  std::vector<StorageRequest *> pool;
  std::deque<StorageRequest *> running;
  int64_t finished = 0;
};

bool Acquire(PieceQueue *, void *user, StorageRequest **request) {
  Owner *owner = static_cast<Owner *>(user);
  if (owner->pool.empty()) return false;
  *request = owner->pool.back();
  owner->pool.pop_back();
  return true;
}

void GiveBack(PieceQueue *, void *user, StorageRequest **request) {
  static_cast<Owner *>(user)->pool.push_back(*request);
  *request = nullptr;
}

void Start(PieceQueue *queue, void *user, StorageRequest *request) {
  Owner *owner = static_cast<Owner *>(user);
  owner->running.push_back(request);
  if (owner->running.size() < static_cast<size_t>(kInFlight)) return;
  StorageRequest *oldest = owner->running.front();
  owner->running.pop_front();
  owner->finished++;
  PieceQueue_PieceDone(queue, oldest);
}

void Quiet(void *, const char *, ...) {}

void HandOutAll(benchmark::State &state, MetaFile *metafile) {
  Owner owner;
  for (int i = 0; i < kInFlight; ++i) owner.pool.push_back(StorageRequest_Create());
  PieceQueue *queue = PieceQueue_Create();
  PieceQueue_SetLogCallback(queue, nullptr, Quiet);
  PieceQueue_SetAcquireCallback(queue, &owner, Acquire);
  PieceQueue_SetReleaseCallback(queue, &owner, GiveBack);
  PieceQueue_SetStartCallback(queue, &owner, Start);
  PieceQueue_SetMetaFile(queue, metafile);
  int64_t pieces = PieceList_GetPieceTotal(MetaFile_GetPieceList(metafile));
  for (auto _ : state) {
    PieceQueue_Reset(queue, nullptr, true);
    owner.finished = 0;
    while (!PieceQueue_IsComplete(queue)) {
      PieceQueue_Process(queue);
      // The tail: nothing left to start, so the running pieces finish.
      if (owner.finished + static_cast<int64_t>(owner.running.size()) == pieces) {
        while (!owner.running.empty()) {
          StorageRequest *request = owner.running.front();
          owner.running.pop_front();
          owner.finished++;
          PieceQueue_PieceDone(queue, request);
        }
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * pieces);
  state.counters["ns_per_piece"] =
      benchmark::Counter(static_cast<double>(pieces) * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
  PieceQueue_Release(&queue);
  for (StorageRequest *&request : owner.pool) StorageRequest_Release(&request);
}

void BM_Queue_1k(benchmark::State &state) { HandOutAll(state, g_site->small); }
void BM_Queue_1M(benchmark::State &state) { HandOutAll(state, g_site->large); }

BENCHMARK(BM_Queue_1k)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Queue_1M)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

class RatioReporter : public SideBySideReporter {
public:
  void PrintSummary() override {
    double large = 0, small = 0;
    if (!Pair("BM_Queue_1M", "BM_Queue_1k", &large, &small)) return;
    // Medians are in each benchmark's own unit: 1M in ms, 1k in us.
    double per_large = large * 1e6 / 1000000.0;
    double per_small = small * 1e3 / 1000.0;
    std::printf("\nper piece (ns): 1M pieces %.1f  1k pieces %.1f  ratio %.2fx (goal: within 2x)\n", per_large,
                per_small, per_large / per_small);
  }
};

} // namespace

int main(int argc, char **argv) {
  RatioReporter reporter;
  return SideBySide_Main(argc, argv, 5, &g_site, &reporter);
}
