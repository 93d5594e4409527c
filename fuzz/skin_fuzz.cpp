// Skin archives. With the first byte even, the rest is a zip archive carried
// as an enciphered skin store: selected as the skin, and every entry opened
// by name, read plain and as gzip, sized and sought. With it odd, the rest is
// a file handed over as the skin carrier itself (the store's search and
// framing), and as the data store block.
#include <string>
#include <vector>

#include "core/executable.h"
#include "core/zipfs.h"
#include "fuzz/fuzz.h"
#include "skin/skinfile.h"
#include "tests/support/skin_store.h"

namespace {

void ReadSkinFile(const char *name, bool gzip) {
  SkinFile *file = SkinFile_Create();
  SkinFile_SetAcceptGzip(file, gzip);
  if (SkinFile_Open(file, name)) {
    int64_t size = 0;
    SkinFile_GetSize(file);
    SkinFile_GetGzipSize(file, &size);
    SkinFile_GetUncompressedSize(file, &size);
    SkinFile_IsGzipEncoded(file);
    std::vector<uint8_t> buffer(3000);
    int32_t got = 0;
    int64_t total = 0;
    while (total < (1 << 20) && SkinFile_Read(file, buffer.data(), static_cast<int32_t>(buffer.size()), &got))
      total += got;
    SkinFile_Seek(file, 5, 0);
    SkinFile_Read(file, buffer.data(), 7, &got);
    SkinFile_Seek(file, 0, 2);
    SkinFile_Close(file);
  }
  SkinFile_Release(&file);
}

void ZipSkin(const uint8_t *data, size_t size) {
  static const std::string path = Fuzz_TempPath("skin.bin");
  std::string store = SkinStore_Build(std::string(reinterpret_cast<const char *>(data), size), 32);
  if (store.empty() || !Fuzz_WriteFile(path, store.data(), store.size())) return;
  if (!SkinFile_SetSkinPath(path.c_str())) return;
  // The names to open: the archive's own, and a few that are not there.
  std::vector<std::string> names = {"index.html", "missing", ""};
  uint32_t error = 0;
  ZipArchive *archive = ZipArchive_OpenMemory(data, static_cast<int64_t>(size), &error);
  if (archive != nullptr) {
    int64_t count = ZipArchive_GetEntryCount(archive);
    for (int64_t index = 0; index < count && index < 32; index++) {
      ZipEntryInfo info;
      if (ZipArchive_GetEntryInfo(archive, index, &info)) names.push_back(info.name);
    }
    ZipArchive_Close(&archive);
  }
  for (const std::string &name : names) {
    SkinFile_Exists(name.c_str());
    ReadSkinFile(name.c_str(), false);
    ReadSkinFile(name.c_str(), true);
  }
  SkinFile_Unload();
}

void Carrier(const uint8_t *data, size_t size) {
  static const std::string path = Fuzz_TempPath("carrier.bin");
  if (!Fuzz_WriteFile(path, data, size)) return;
  uint8_t *store = nullptr;
  int32_t length = 0;
  if (Executable_ReadSkinStore(path.c_str(), &store, &length))
    Executable_FreeSkinStore(path.c_str(), &store, &length);
  char *block = nullptr;
  if (Executable_ReadDataStore(path.c_str(), &block, &length))
    Executable_FreeDataStore(path.c_str(), &block, &length);
  if (Executable_ParseDataStore(data, static_cast<int64_t>(size), &block, &length))
    Executable_FreeDataStore(nullptr, &block, &length);
  // The store's own framing, bounded to cheap key derivations.
  if (size >= 4 && (static_cast<uint32_t>(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3]) <= 4096 &&
      Executable_DecryptSkinStore(data, static_cast<int64_t>(size), &store, &length))
    Executable_FreeSkinStore(nullptr, &store, &length);
}

} // namespace

KVT_FUZZ_TARGET(skin) {
  if (size < 1 || size > (1u << 20)) return 0;
  if (data[0] % 2 == 0)
    ZipSkin(data + 1, size - 1);
  else
    Carrier(data + 1, size - 1);
  return 0;
}
