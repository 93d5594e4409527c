#include "core/elffile.h"

#include <cstring>
#include <strings.h>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/json.h"
#include "core/stream.h"

static const char kModule[] = "core/elffile";

namespace {

bool ReadFull(Stream *stream, void *buffer, int32_t length) {
  uint8_t *out = static_cast<uint8_t *>(buffer);
  int32_t done = 0;
  while (done < length) {
    int32_t got = 0;
    if (!Stream_Read(stream, out + done, length - done, &got) || got <= 0) return false;
    done += got;
  }
  return true;
}

bool BigEndian(const uint8_t *ident) { return ident[5] == 2; }

// The fields as stored in the file's byte order.
uint16_t Get16(const uint8_t *p, bool big) {
  return big ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Get32(const uint8_t *p, bool big) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(p[big ? i : 3 - i]) << (8 * (3 - i));
  return v;
}
uint64_t Get64(const uint8_t *p, bool big) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(p[big ? i : 7 - i]) << (8 * (7 - i));
  return v;
}

// The header fields the search uses, whichever the class.
struct ElfInfo {
  int64_t base;
  int32_t klass;
  uint8_t ident[ELFFILE_IDENT_SIZE];
  uint64_t shoff;
  uint16_t shentsize;
  uint16_t shnum;
  uint16_t shstrndx;
};

bool ReadInfo(Stream *stream, ElfInfo *info) {
  *info = ElfInfo{};
  if (!Stream_Tell(stream, &info->base)) return false;
  ElfHeader32 h32;
  ElfHeader64 h64;
  info->klass = ElfFile_ReadHeader(stream, &h32, &h64);
  if (info->klass == ELFFILE_CLASS32) {
    memcpy(info->ident, h32.ident, sizeof(info->ident));
    info->shoff = h32.shoff;
    info->shentsize = h32.shentsize;
    info->shnum = h32.shnum;
    info->shstrndx = h32.shstrndx;
  } else if (info->klass == ELFFILE_CLASS64) {
    memcpy(info->ident, h64.ident, sizeof(info->ident));
    info->shoff = h64.shoff;
    info->shentsize = h64.shentsize;
    info->shnum = h64.shnum;
    info->shstrndx = h64.shstrndx;
  } else {
    return false;
  }
  // A section header smaller than the class's, or a name-table index outside
  // the table, cannot be read.
  int32_t entry = info->klass == ELFFILE_CLASS32 ? ELFFILE_SECTION32_SIZE : ELFFILE_SECTION64_SIZE;
  if (info->shentsize < entry || info->shstrndx >= info->shnum) return false;
  if (info->shoff > static_cast<uint64_t>(INT64_MAX / 2)) return false;
  return true;
}

bool SeekSection(Stream *stream, const ElfInfo &info, uint32_t index) {
  int64_t at = info.base + static_cast<int64_t>(info.shoff) + int64_t{index} * info.shentsize;
  return Stream_Seek(stream, at, STREAM_SEEK_SET);
}

bool ReadSection(Stream *stream, const ElfInfo &info, uint32_t index, uint32_t *name,
                 uint64_t *offset, uint64_t *size) {
  ElfSection32 s32;
  ElfSection64 s64;
  if (!SeekSection(stream, info, index) ||
      !ElfFile_ReadSectionHeader(stream, info.ident, &s32, &s64))
    return false;
  if (info.klass == ELFFILE_CLASS32) {
    *name = s32.name;
    *offset = s32.offset;
    *size = s32.size;
  } else {
    *name = s64.name;
    *offset = s64.offset;
    *size = s64.size;
  }
  return true;
}

bool FindNamed(Stream *stream, const char *name, uint64_t *offset, uint64_t *size) {
  KVT_CHECK_POINTER(offset);
  KVT_CHECK_POINTER(size);
  *offset = 0;
  *size = 0;
  uint64_t found_offset = 0;
  uint64_t found_size = 0;
  if (!ElfFile_FindSection(stream, name, &found_offset, &found_size) || found_size == 0)
    return false;
  *offset = found_offset;
  *size = found_size;
  return true;
}

} // namespace

int32_t ElfFile_ReadHeader(Stream *stream, ElfHeader32 *header32, ElfHeader64 *header64) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(header32);
  KVT_CHECK_POINTER(header64);
  uint8_t raw[ELFFILE_HEADER64_SIZE];
  if (!ReadFull(stream, raw, ELFFILE_HEADER32_SIZE)) return 0;
  if (memcmp(raw, "\x7f" "ELF", 4) != 0) return 0;
  bool big = BigEndian(raw);
  if (raw[4] == ELFFILE_CLASS32) {
    *header32 = ElfHeader32{};
    memcpy(header32->ident, raw, ELFFILE_IDENT_SIZE);
    header32->shoff = Get32(raw + 32, big);
    header32->shentsize = Get16(raw + 46, big);
    header32->shnum = Get16(raw + 48, big);
    header32->shstrndx = Get16(raw + 50, big);
    return ELFFILE_CLASS32;
  }
  if (raw[4] != ELFFILE_CLASS64) return 0;
  if (!ReadFull(stream, raw + ELFFILE_HEADER32_SIZE, ELFFILE_HEADER64_SIZE - ELFFILE_HEADER32_SIZE))
    return 0;
  *header64 = ElfHeader64{};
  memcpy(header64->ident, raw, ELFFILE_IDENT_SIZE);
  header64->shoff = Get64(raw + 40, big);
  header64->shentsize = Get16(raw + 58, big);
  header64->shnum = Get16(raw + 60, big);
  header64->shstrndx = Get16(raw + 62, big);
  return ELFFILE_CLASS64;
}

bool ElfFile_StreamIsElf(Stream *stream) {
  ElfHeader32 h32;
  ElfHeader64 h64;
  return ElfFile_ReadHeader(stream, &h32, &h64) != 0;
}

bool ElfFile_IsElf(const char *path) {
  KVT_CHECK_POINTER(path);
  if (File_IsDirectory(path)) return false;
  File *file = File_Create();
  bool result = File_Open(file, path, FILE_MODE_SHARED_READ | FILE_MODE_QUIET_MISSING) &&
                ElfFile_StreamIsElf(File_GetStream(file));
  File_Close(file);
  File_Delete(&file);
  return result;
}

bool ElfFile_ReadSectionHeader(Stream *stream, const uint8_t *ident, ElfSection32 *section32,
                               ElfSection64 *section64) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(ident);
  KVT_CHECK_POINTER(section32);
  KVT_CHECK_POINTER(section64);
  bool big = BigEndian(ident);
  uint8_t raw[ELFFILE_SECTION64_SIZE];
  if (ident[4] == ELFFILE_CLASS32) {
    if (!ReadFull(stream, raw, ELFFILE_SECTION32_SIZE)) return false;
    section32->name = Get32(raw, big);
    section32->offset = Get32(raw + 16, big);
    section32->size = Get32(raw + 20, big);
    return true;
  }
  if (ident[4] != ELFFILE_CLASS64 || !ReadFull(stream, raw, ELFFILE_SECTION64_SIZE)) return false;
  section64->name = Get32(raw, big);
  section64->offset = Get64(raw + 24, big);
  section64->size = Get64(raw + 32, big);
  return true;
}

bool ElfFile_FindSection(Stream *stream, const char *name, uint64_t *offset, uint64_t *size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(offset);
  KVT_CHECK_POINTER(size);
  *offset = 0;
  *size = 0;
  ElfInfo info;
  if (!ReadInfo(stream, &info)) return false;

  uint32_t names_name = 0;
  uint64_t names_offset = 0;
  uint64_t names_size = 0;
  if (!ReadSection(stream, info, info.shstrndx, &names_name, &names_offset, &names_size))
    return false;
  if (names_size == 0 || names_size > static_cast<uint64_t>(ELFFILE_MAX_READ) ||
      names_offset > static_cast<uint64_t>(INT64_MAX / 2))
    return false;
  std::vector<char> names(names_size);
  if (!Stream_Seek(stream, info.base + static_cast<int64_t>(names_offset), STREAM_SEEK_SET) ||
      !ReadFull(stream, names.data(), static_cast<int32_t>(names_size)))
    return false;

  size_t wanted = strlen(name);
  for (uint32_t i = 0; i < info.shnum; i++) {
    uint32_t at = 0;
    uint64_t section_offset = 0;
    uint64_t section_size = 0;
    if (!ReadSection(stream, info, i, &at, &section_offset, &section_size)) return false;
    if (at >= names_size) continue;
    const char *start = names.data() + at;
    const void *nul = memchr(start, '\0', names_size - at);
    size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - start)
                                   : static_cast<size_t>(names_size - at);
    if (length == wanted && strncasecmp(start, name, length) == 0) {
      *offset = section_offset;
      *size = section_size;
      return true;
    }
  }
  return false;
}

bool ElfFile_FindDataStore(Stream *stream, uint64_t *offset, uint64_t *size) {
  return FindNamed(stream, ".datastore", offset, size);
}

bool ElfFile_FindSkinStore(Stream *stream, uint64_t *offset, uint64_t *size) {
  return FindNamed(stream, ".skinstore", offset, size);
}

bool ElfFile_ReadVersionInfo(const char *path, Dictionary *dict) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(dict);
  File *file = File_Create();
  if (!File_Open(file, path, FILE_MODE_SHARED_READ | FILE_MODE_QUIET_MISSING)) {
    File_Delete(&file);
    return false;
  }
  Stream *stream = File_GetStream(file);
  uint64_t offset = 0;
  uint64_t size = 0;
  std::vector<uint8_t> text;
  bool read = ElfFile_FindSection(stream, ".version.json", &offset, &size) && size > 0 &&
              size <= static_cast<uint64_t>(ELFFILE_MAX_READ) &&
              offset <= static_cast<uint64_t>(INT64_MAX / 2);
  if (read) {
    text.resize(size);
    read = Stream_Seek(stream, static_cast<int64_t>(offset), STREAM_SEEK_SET) &&
           ReadFull(stream, text.data(), static_cast<int32_t>(size));
  }
  File_Close(file);
  File_Delete(&file);
  if (!read) return false;

  Dictionary *document = Dictionary_Create();
  JSON *json = Json_Create();
  Json_SetDictionary(json, document);
  bool parsed = Json_ReadBuffer(json, text.data(), static_cast<int32_t>(text.size()));
  Json_Release(&json);
  // Only an object holds version strings; any other document is refused.
  Dictionary *object = parsed ? Dictionary_Unwrap(document) : nullptr;
  if (object == document) parsed = false;
  if (parsed) {
    Dictionary_SetCaseSensitive(dict, false);
    Dictionary_Merge(dict, object, DICTIONARY_MERGE_OVERWRITE);
  }
  Dictionary_Release(&document);
  return parsed;
}
