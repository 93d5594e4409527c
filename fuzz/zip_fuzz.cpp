// Zip archives from outside: the directory, look-ups by name, every entry read
// inflated and raw (encrypted ones with a fixed password), seeking, the name
// and link checks, and extraction below a scratch folder, which must never
// write outside it.
#include <filesystem>
#include <string>
#include <vector>

#include "core/zipfs.h"
#include "fuzz/fuzz.h"

namespace {

constexpr int64_t kMaxEntries = 64;
constexpr int64_t kMaxRead = 1 << 20;        // bytes read from one entry
constexpr uint64_t kMaxExtract = 1 << 20;    // total declared size extracted

void ReadEntry(ZipArchive *archive, int64_t index, bool raw) {
  ZipEntryReader *reader = ZipEntry_Open(archive, index, raw);
  if (reader == nullptr) return;
  std::vector<uint8_t> buffer(4096);
  int64_t total = 0;
  while (total < kMaxRead) {
    int64_t got = ZipEntry_Read(reader, buffer.data(), static_cast<int64_t>(buffer.size()));
    if (got <= 0) break;
    total += got;
  }
  if (ZipEntry_Seek(reader, 1, MZ_SEEK_SET)) ZipEntry_Read(reader, buffer.data(), 16);
  ZipEntry_Seek(reader, -1, MZ_SEEK_END);
  ZipEntry_Close(&reader);
}

} // namespace

KVT_FUZZ_TARGET(zip) {
  if (size > (1u << 20)) return 0;
  uint32_t error = 0;
  ZipArchive *archive = ZipArchive_OpenMemory(data, static_cast<int64_t>(size), &error);
  if (archive == nullptr) return 0;
  // Encrypted entries of the corpus are written with this password.
  ZipArchive_SetPassword(archive, "fuzz");
  int64_t count = ZipArchive_GetEntryCount(archive);
  uint64_t declared = 0;
  for (int64_t index = 0; index < count && index < kMaxEntries; index++) {
    ZipEntryInfo info;
    if (!ZipArchive_GetEntryInfo(archive, index, &info)) continue;
    declared += info.size;
    ZipArchive_Locate(archive, info.name);
    ZipArchive_LocateIgnoreCase(archive, info.name);
    char clean[1024];
    if (ZipFs_CheckEntryName(info.name, clean, sizeof(clean)))
      ZipFs_CheckLinkTarget(clean, info.name);
    ReadEntry(archive, index, false);
    ReadEntry(archive, index, true);
  }
  ReadEntry(archive, count, false);
  if (count <= kMaxEntries && declared <= kMaxExtract) {
    static const std::string scratch = Fuzz_TempPath("zip");
    std::filesystem::path root = std::filesystem::path(scratch) / "root";
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    std::filesystem::create_directories(root, ignored);
    ZipArchive_ExtractAll(archive, root.c_str(), &error);
    // Nothing may land beside the root.
    for (const auto &entry : std::filesystem::directory_iterator(scratch, ignored))
      FUZZ_CHECK("zip", entry.path() == root, "wrote " + entry.path().string());
    std::filesystem::remove_all(scratch, ignored);
  }
  ZipArchive_Close(&archive);
  return 0;
}
