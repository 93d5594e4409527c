// Base64 encoding and decoding against OpenSSL's EVP_EncodeBlock and
// EVP_DecodeBlock on the same bytes, from a 64-byte token to a 1 MiB
// attachment. Both write padded standard Base64 without line breaks.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "core/base64.h"

namespace {

// Times the project's Base64 coder and OpenSSL's block functions on identical input, at four
// sizes. Bytes makes the raw data with a linear congruential generator from a fixed seed, so a
// given size gives the same bytes in each run; it keeps the top 8 bits, as the low bits of such a
// generator repeat quickly. The encoders read that data directly, while the decoders read the text
// that Text makes from it before timing starts.
std::vector<uint8_t> Bytes(int64_t size) {
  std::vector<uint8_t> data(static_cast<size_t>(size));
  uint32_t state = 12345;
  for (uint8_t &byte : data) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return data;
}

// Encodes with the project's own encoder for both decoders, so they parse the same characters. The
// buffer starts at the size the library asks for and is cut to the length written.
std::vector<char> Text(int64_t size) {
  std::vector<uint8_t> data = Bytes(size);
  std::vector<char> text(static_cast<size_t>(Base64_GetEncodedSize(static_cast<int32_t>(size))));
  int32_t length = 0;
  Base64_Encode(data.data(), static_cast<int32_t>(size), text.data(),
                static_cast<int32_t>(text.size()), &length);
  text.resize(static_cast<size_t>(length));
  return text;
}

void BM_Base64Encode(benchmark::State &state) {
  std::vector<uint8_t> data = Bytes(state.range(0));
  std::vector<char> out(static_cast<size_t>(Base64_GetEncodedSize(static_cast<int32_t>(data.size()))));
  for (auto _ : state) {
    int32_t length = 0;
    bool ok = Base64_Encode(data.data(), static_cast<int32_t>(data.size()), out.data(),
                            static_cast<int32_t>(out.size()), &length);
    if (!ok) state.SkipWithError("encode failed");
    // Makes the output count as used, so the compiler cannot drop the encoding as dead work.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Base64Encode_OpenSSL(benchmark::State &state) {
  std::vector<uint8_t> data = Bytes(state.range(0));
  std::vector<unsigned char> out(
      static_cast<size_t>(Base64_GetEncodedSize(static_cast<int32_t>(data.size()))));
  for (auto _ : state) {
    int length = EVP_EncodeBlock(out.data(), data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(length);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Throughput counts the decoded bytes, as for encoding.
void BM_Base64Decode(benchmark::State &state) {
  std::vector<char> text = Text(state.range(0));
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)) + 3);
  for (auto _ : state) {
    int32_t length = 0;
    bool ok = Base64_Decode(text.data(), static_cast<int32_t>(text.size()), out.data(),
                            static_cast<int32_t>(out.size()), &length);
    // The reported length must be exact, with the padding taken off: 64 for the 64-byte case,
    // though its 88 characters span 66 bytes.
    if (!ok || length != state.range(0)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Base64Decode_OpenSSL(benchmark::State &state) {
  std::vector<char> text = Text(state.range(0));
  // EVP_DecodeBlock writes 3 bytes for each 4 characters, padding included: 64 bytes become 88
  // characters and decode to 66, which the 3 spare bytes cover.
  std::vector<unsigned char> out(static_cast<size_t>(state.range(0)) + 3);
  for (auto _ : state) {
    int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                 static_cast<int>(text.size()));
    // The result may exceed the data size, as the padding's zero bytes are counted (66 for 64), so
    // only a smaller value, such as -1 for bad input, is a failure.
    if (length < state.range(0)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Starts with an arrow because it continues the BENCHMARK expression before it; each Arg becomes
// state.range(0) of a separate run.
#define SIZES ->Arg(64)->Arg(1024)->Arg(16384)->Arg(1 << 20)

BENCHMARK(BM_Base64Encode) SIZES;
BENCHMARK(BM_Base64Encode_OpenSSL) SIZES;
BENCHMARK(BM_Base64Decode) SIZES;
BENCHMARK(BM_Base64Decode_OpenSSL) SIZES;

} // namespace
