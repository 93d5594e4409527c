// Digest throughput through the hash interface, at the buffer sizes that
// `openssl speed -evp sha1` / `-evp sha256` report, so the two can be read
// side by side: each iteration restarts, feeds one buffer and finishes, as
// the tool's EVP loop does. HashStream measures plain streaming updates.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/hash.h"
#include "core/sha.h"

namespace {

const int64_t kSizes[] = {16, 64, 256, 1024, 8192, 16384};

std::vector<uint8_t> Buffer(int64_t size) {
  std::vector<uint8_t> data(static_cast<size_t>(size));
  for (size_t n = 0; n < data.size(); n++) data[n] = static_cast<uint8_t>(n * 31);
  return data;
}

// Restart, one buffer, finish: one digest per iteration.
void HashDigest(benchmark::State &state, const HashInterface *record) {
  std::vector<uint8_t> data = Buffer(state.range(0));
  Hash *hash = Hash_Create();
  Hash_SetInterface(hash, record);
  uint8_t out[HASH_MAXSIZE];
  int32_t length = static_cast<int32_t>(data.size());
  for (auto _ : state) {
    Hash_Reset(hash);
    Hash_Update(hash, data.data(), length, nullptr);
    Hash_Final(hash, out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  Hash_Release(&hash);
}

// The one-shot call: a state created and deleted per digest.
void HashCompute(benchmark::State &state, const HashInterface *record) {
  std::vector<uint8_t> data = Buffer(state.range(0));
  uint8_t out[HASH_MAXSIZE];
  int32_t length = static_cast<int32_t>(data.size());
  for (auto _ : state) {
    Hash_Compute(record, data.data(), length, out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Streaming: many updates into one running digest.
void HashStream(benchmark::State &state, const HashInterface *record) {
  std::vector<uint8_t> data = Buffer(state.range(0));
  Hash *hash = Hash_Create();
  Hash_SetInterface(hash, record);
  int32_t length = static_cast<int32_t>(data.size());
  for (auto _ : state) Hash_Update(hash, data.data(), length, nullptr);
  state.SetBytesProcessed(state.iterations() * state.range(0));
  Hash_Release(&hash);
}

void Sizes(benchmark::internal::Benchmark *b) {
  for (int64_t size : kSizes) b->Arg(size);
}

BENCHMARK_CAPTURE(HashDigest, sha1, &Sha1_Interface)->Apply(Sizes);
BENCHMARK_CAPTURE(HashDigest, sha256, &Sha256_Interface)->Apply(Sizes);
BENCHMARK_CAPTURE(HashCompute, sha1, &Sha1_Interface)->Arg(64)->Arg(16384);
BENCHMARK_CAPTURE(HashCompute, sha256, &Sha256_Interface)->Arg(64)->Arg(16384);
BENCHMARK_CAPTURE(HashStream, sha1, &Sha1_Interface)->Arg(65536);
BENCHMARK_CAPTURE(HashStream, sha256, &Sha256_Interface)->Arg(65536);

} // namespace
