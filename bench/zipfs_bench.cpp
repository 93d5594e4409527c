// Reading a zip archive through our file-layer source against the zip
// library's own file source: open, then read every entry in full.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/zipfs.h"

namespace {

// 64 deflated entries of 256 KiB each, written once per run.
const std::string &Archive() {
  static std::string path = [] {
    char name[] = "/tmp/zipfs-bench-XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    int error = 0;
    zip_t *zip = zip_open(name, ZIP_TRUNCATE, &error);
    static std::vector<std::string> bodies;
    for (int i = 0; i < 64; i++) {
      std::string body;
      while (body.size() < 256 * 1024)
        body += "line " + std::to_string(body.size() * 31 % 9973) + " of entry " +
                std::to_string(i) + "\n";
      bodies.push_back(body);
    }
    for (int i = 0; i < 64; i++) {
      zip_source_t *source = zip_source_buffer(zip, bodies[i].data(), bodies[i].size(), 0);
      zip_file_add(zip, ("entry" + std::to_string(i) + ".txt").c_str(), source, 0);
    }
    zip_close(zip);
    std::atexit([] { unlink(Archive().c_str()); });
    return std::string(name);
  }();
  return path;
}

void BM_ReadAll_FileLayerSource(benchmark::State &state) {
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    ZipArchive *archive = ZipArchive_Open(Archive().c_str(), nullptr);
    int64_t total = 0;
    for (int64_t i = 0; i < ZipArchive_GetEntryCount(archive); i++) {
      ZipEntryReader *reader = ZipEntry_Open(archive, i, false);
      int64_t got;
      while ((got = ZipEntry_Read(reader, buffer.data(), static_cast<int64_t>(buffer.size()))) > 0)
        total += got;
      ZipEntry_Close(&reader);
    }
    ZipArchive_Close(&archive);
    benchmark::DoNotOptimize(total);
    state.SetBytesProcessed(state.bytes_processed() + total);
  }
}
BENCHMARK(BM_ReadAll_FileLayerSource);

void BM_ReadAll_LibraryFileSource(benchmark::State &state) {
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    int error = 0;
    zip_t *zip = zip_open(Archive().c_str(), ZIP_RDONLY, &error);
    int64_t total = 0;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); i++) {
      zip_file_t *file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
      zip_int64_t got;
      while ((got = zip_fread(file, buffer.data(), buffer.size())) > 0) total += got;
      zip_fclose(file);
    }
    zip_discard(zip);
    benchmark::DoNotOptimize(total);
    state.SetBytesProcessed(state.bytes_processed() + total);
  }
}
BENCHMARK(BM_ReadAll_LibraryFileSource);

} // namespace
