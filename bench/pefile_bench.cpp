// The Authenticode image digest of a 16 MiB PE32+ image, streamed through the
// hash in 16 KiB pieces from a memory stream and from a file, against one
// SHA-256 call over the same bytes already in memory (the floor: the digest
// cannot run faster than the hash itself).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/core.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/memstream.h"
#include "core/pefile.h"
#include "core/sha.h"
#include "core/stream.h"

namespace {

const bool g_guarded = Memory_InitMode(MEMORY_MODE_GUARDED);

void Put16(std::string &b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string &b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v & 0xffff));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// Headers in the first 512 bytes, one section of size bytes after them.
const std::string &Image() {
  static std::string image;
  if (!image.empty()) return image;
  const uint32_t size = 16u << 20;
  image.assign(512 + size, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  Put32(image, 60, 64);
  memcpy(&image[64], "PE\0\0", 4);
  Put16(image, 64 + 4 + 2, 1);    // NumberOfSections
  Put16(image, 64 + 4 + 16, 240); // SizeOfOptionalHeader
  size_t optional = 64 + 24;
  Put16(image, optional, 0x20B);
  Put32(image, optional + 36, 512); // FileAlignment
  Put32(image, optional + 108, 16); // NumberOfRvaAndSizes
  size_t section = optional + 240;
  memcpy(&image[section], ".text\0\0\0", 8);
  Put32(image, section + 16, size);
  Put32(image, section + 20, 512);
  for (uint32_t i = 0; i < size; i++) image[512 + i] = static_cast<char>((i * 31) >> 3);
  return image;
}

void Digest(benchmark::State &state, Stream *stream) {
  Hash *hash = Hash_Create();
  for (auto _ : state) {
    Stream_Seek(stream, 0, STREAM_SEEK_SET);
    Hash_SetInterface(hash, &Sha256_Interface);
    if (!PEFile_HashImage(stream, hash)) state.SkipWithError("digest failed");
    uint8_t out[HASH_MAXSIZE];
    Hash_Final(hash, out, sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  Hash_Release(&hash);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Image().size()));
}

void BM_ImageDigestMemory(benchmark::State &state) {
  MemStream *mem = MemStream_Create();
  MemStream_SetAutoGrow(mem, true);
  int32_t written = 0;
  MemStream_Append(mem, Image().data(), static_cast<int32_t>(Image().size()), &written);
  Digest(state, MemStream_GetStream(mem));
  MemStream_Release(&mem);
}
BENCHMARK(BM_ImageDigestMemory)->Unit(benchmark::kMillisecond);

void BM_ImageDigestFile(benchmark::State &state) {
  char path[] = "/tmp/kvt-pefile-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, Image().data(), Image().size()) != static_cast<ssize_t>(Image().size())) {
    state.SkipWithError("temp file");
    return;
  }
  close(fd);
  File *file = File_Create();
  File_Open(file, path, FILE_MODE_SHARED_READ);
  Digest(state, File_GetStream(file));
  File_Delete(&file);
  unlink(path);
}
BENCHMARK(BM_ImageDigestFile)->Unit(benchmark::kMillisecond);

void BM_Sha256WholeBuffer(benchmark::State &state) {
  for (auto _ : state) {
    uint8_t out[HASH_MAXSIZE];
    Hash_Compute(&Sha256_Interface, Image().data(), static_cast<int32_t>(Image().size()), out,
                 sizeof(out));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Image().size()));
}
BENCHMARK(BM_Sha256WholeBuffer)->Unit(benchmark::kMillisecond);

} // namespace
