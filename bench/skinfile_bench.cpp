// Serving a deflated skin page to a client that takes gzip. Our way: the
// entry's deflate data as stored, framed as gzip. The peers: inflating the
// entry (zlib, through the zip library) and, what a server would then have
// to do for a gzip client, deflating it again with zlib. Every run opens the
// entry, reads it in the skin handler's 15360-byte pieces and closes it;
// bytes processed are the page's uncompressed bytes, so the rates compare.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "skin/skinfile.h"
#include "tests/support/skin_store.h"

namespace {

constexpr int32_t kPiece = 15360;
const int64_t kSizes[] = {16 << 10, 256 << 10, 4 << 20};

// Markup with words drawn from a small vocabulary: it deflates about as
// well as real pages and scripts (3 to 4 times), not as well as a repeated line.
std::string Page(int64_t bytes) {
  static const char *const kWords[] = {
      "skin",  "window", "button", "install", "update",   "progress", "content", "download",
      "error", "retry",  "cancel", "options", "settings", "license",  "account", "function",
      "var",   "return", "true",   "false",   "null",     "class",    "style",   "width"};
  std::string text;
  uint32_t state = 2463534242u;
  while (static_cast<int64_t>(text.size()) < bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    text += (state & 7) == 0 ? "\n<div class=\"" : " ";
    text += kWords[state % (sizeof(kWords) / sizeof(kWords[0]))];
    if ((state & 31) == 1) text += std::to_string(state % 100000);
  }
  text.resize(static_cast<size_t>(bytes));
  return text;
}

std::string EntryName(int64_t size) { return "page" + std::to_string(size) + ".html"; }

// The skin, selected once per run: a store file holding one deflated page of
// each size.
void SelectSkin() {
  static bool selected = [] {
    std::vector<SkinZipEntry> entries;
    for (int64_t size : kSizes) entries.push_back({EntryName(size), Page(size), true});
    char name[] = "/tmp/skinfile-bench-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    static std::string path = name;
    std::string store = SkinStore_Build(SkinZip_Build(entries));
    FILE *out = fopen(path.c_str(), "wb");
    if (out == nullptr || fwrite(store.data(), 1, store.size(), out) != store.size()) std::abort();
    fclose(out);
    std::atexit([] { unlink(path.c_str()); });
    return SkinFile_SetSkinPath(path.c_str());
  }();
  if (!selected) std::abort();
}

// Opens the page, reads it to the end; the bytes go through sink.
template <typename Sink> void Serve(const std::string &name, bool gzip, Sink sink) {
  static thread_local std::vector<char> buffer(kPiece);
  SkinFile *file = SkinFile_Create();
  SkinFile_SetAcceptGzip(file, gzip);
  if (!SkinFile_Open(file, name.c_str())) std::abort();
  int32_t got = 0;
  while (SkinFile_Read(file, buffer.data(), kPiece, &got)) sink(buffer.data(), got);
  sink(nullptr, 0);
  SkinFile_Release(&file);
}

// Our way: the stored deflate data framed as gzip.
void BM_ServeStoredDeflateAsGzip(benchmark::State &state) {
  SelectSkin();
  std::string name = EntryName(state.range(0));
  int64_t sent = 0;
  for (auto _ : state) {
    sent = 0;
    Serve(name, true, [&](const char *, int32_t count) { sent += count; });
    benchmark::DoNotOptimize(sent);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["sent_bytes"] = static_cast<double>(sent);
}
BENCHMARK(BM_ServeStoredDeflateAsGzip)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);

// Peer 1: inflating the entry (a client without gzip, or the first half of
// recompressing).
void BM_ServeInflated(benchmark::State &state) {
  SelectSkin();
  std::string name = EntryName(state.range(0));
  int64_t sent = 0;
  for (auto _ : state) {
    sent = 0;
    Serve(name, false, [&](const char *, int32_t count) { sent += count; });
    benchmark::DoNotOptimize(sent);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["sent_bytes"] = static_cast<double>(sent);
}
BENCHMARK(BM_ServeInflated)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);

// Peer 2: inflating and deflating again into gzip with zlib (level 6, the
// usual server setting).
void BM_ServeInflatedThenRegzipped(benchmark::State &state) {
  SelectSkin();
  std::string name = EntryName(state.range(0));
  std::vector<unsigned char> out(kPiece * 2);
  int64_t sent = 0;
  for (auto _ : state) {
    sent = 0;
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    Serve(name, false, [&](const char *data, int32_t count) {
      z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
      z.avail_in = static_cast<uInt>(count);
      int flush = data == nullptr ? Z_FINISH : Z_NO_FLUSH;
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        sent += static_cast<int64_t>(out.size() - z.avail_out);
      } while (z.avail_out == 0);
    });
    deflateEnd(&z);
    benchmark::DoNotOptimize(sent);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["sent_bytes"] = static_cast<double>(sent);
}
BENCHMARK(BM_ServeInflatedThenRegzipped)->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2]);

} // namespace
