#include "core/pefile.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/pkcs7.h"
#include "core/stream.h"
#include "core/strw.h"

static const char kModule[] = "core/pefile";

namespace {

uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Every read must deliver its full length.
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

bool SeekTo(Stream *stream, int64_t base, int64_t offset) {
  if (offset < 0) return false;
  return Stream_Seek(stream, base + offset, STREAM_SEEK_SET);
}

// What the readers need of the headers, whichever the width.
struct PEInfo {
  int64_t base;
  uint32_t lfanew;
  int32_t kind;
  uint16_t number_of_sections;
  uint16_t size_of_optional_header;
  uint32_t file_alignment;
  uint32_t number_of_rva_and_sizes;
  const uint8_t *optional; // the optional header bytes read (standard size)
  int32_t directory_start; // offset of the data directories in the optional header
  PEHeaders32 h32;
  PEHeaders64 h64;

  // The section table follows the optional header the file declares.
  int64_t SectionTable() const { return int64_t{lfanew} + 24 + size_of_optional_header; }
};

bool ReadInfo(Stream *stream, PEInfo *info) {
  *info = PEInfo{};
  if (!Stream_Tell(stream, &info->base)) return false;
  info->kind = PEFile_ReadHeaders(stream, &info->lfanew, &info->h32, &info->h64);
  if (info->kind == PEFILE_PE32) {
    info->number_of_sections = info->h32.file_header.number_of_sections;
    info->size_of_optional_header = info->h32.file_header.size_of_optional_header;
    info->file_alignment = info->h32.file_alignment;
    info->number_of_rva_and_sizes = info->h32.number_of_rva_and_sizes;
    info->optional = info->h32.optional_header;
    info->directory_start = 96;
  } else if (info->kind == PEFILE_PE32PLUS) {
    info->number_of_sections = info->h64.file_header.number_of_sections;
    info->size_of_optional_header = info->h64.file_header.size_of_optional_header;
    info->file_alignment = info->h64.file_alignment;
    info->number_of_rva_and_sizes = info->h64.number_of_rva_and_sizes;
    info->optional = info->h64.optional_header;
    info->directory_start = 112;
  } else {
    return false;
  }
  return true;
}

// A data-directory entry exists when the file counts it and its declared
// optional header holds it.
bool DirectoryEntry(const PEInfo &info, int32_t index, uint32_t *offset, uint32_t *size) {
  *offset = 0;
  *size = 0;
  if (index < 0 || index >= 16 || static_cast<uint32_t>(index) >= info.number_of_rva_and_sizes)
    return false;
  int32_t at = info.directory_start + index * 8;
  if (at + 8 > info.size_of_optional_header) return false;
  *offset = Le32(info.optional + at);
  *size = Le32(info.optional + at + 4);
  return true;
}

bool ReadSectionTable(Stream *stream, const PEInfo &info, std::vector<PESection> *out) {
  out->clear();
  int32_t count = info.number_of_sections;
  if (count == 0) return true;
  std::vector<uint8_t> raw(static_cast<size_t>(count) * PEFILE_SECTION_HEADER_SIZE);
  if (!SeekTo(stream, info.base, info.SectionTable())) return false;
  if (!ReadFull(stream, raw.data(), static_cast<int32_t>(raw.size()))) return false;
  out->resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; i++) {
    const uint8_t *entry = raw.data() + i * PEFILE_SECTION_HEADER_SIZE;
    PESection &section = (*out)[static_cast<size_t>(i)];
    memcpy(section.name, entry, 8);
    section.name[8] = '\0';
    section.size_of_raw_data = Le32(entry + 16);
    section.pointer_to_raw_data = Le32(entry + 20);
  }
  return true;
}

bool CertificateTable(Stream *stream, PEInfo *info, uint32_t *offset, uint32_t *size) {
  if (!ReadInfo(stream, info)) return false;
  return DirectoryEntry(*info, PEFILE_DIRECTORY_CERTIFICATE, offset, size) && *size != 0;
}

// The walk over WIN_CERTIFICATE entries, each on a multiple of 8 bytes from
// the table's start.
bool WalkCertificates(Stream *stream, int32_t index, PEInfo *info, uint32_t *offset,
                      int32_t *length) {
  *offset = 0;
  *length = 0;
  uint32_t table = 0;
  uint32_t table_size = 0;
  if (index < 0 || !CertificateTable(stream, info, &table, &table_size)) return false;
  uint64_t position = 0;
  for (;;) {
    uint8_t word[4];
    if (!SeekTo(stream, info->base, int64_t{table} + static_cast<int64_t>(position)) ||
        !ReadFull(stream, word, 4))
      return false;
    uint32_t entry = Le32(word);
    // Entries of 2^31 bytes or more do not fit the signed lengths handed on.
    if (entry < 4 || entry > table_size - position || entry > 0x7fffffffu) return false;
    if (index == 0) {
      *offset = static_cast<uint32_t>(table + position);
      *length = static_cast<int32_t>(entry);
      return true;
    }
    position += (uint64_t{entry} + 7) & ~uint64_t{7};
    if (position >= table_size) return false;
    index--;
  }
}

// A stream whose only operation is write: the Hash's update.
bool HashWrite(void *self, const void *data, int32_t length, int32_t *written) {
  return Hash_Update(static_cast<Hash *>(self), data, length, written);
}

const StreamInterface kHashStreamInterface = {
    nullptr, HashWrite, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr,   nullptr, nullptr, nullptr,
};

bool HashRange(Stream *source, Stream *sink, int64_t base, int64_t from, int64_t to) {
  if (to < from) return false;
  if (to == from) return true;
  return SeekTo(source, base, from) && Stream_CopyLength(sink, source, to - from);
}

bool OpenShared(const char *path, File **file) {
  *file = File_Create();
  if (File_Open(*file, path, FILE_MODE_SHARED_READ | FILE_MODE_QUIET_MISSING)) return true;
  File_Delete(file);
  return false;
}

} // namespace

// ---- Headers ----------------------------------------------------------------

int32_t PEFile_ReadHeaders(Stream *stream, uint32_t *lfanew, PEHeaders32 *headers32,
                           PEHeaders64 *headers64) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(headers32);
  KVT_CHECK_POINTER(headers64);
  if (lfanew != nullptr) *lfanew = 0;
  int64_t base = 0;
  if (!Stream_Tell(stream, &base)) return PEFILE_NONE;
  uint8_t dos[PEFILE_DOS_HEADER_SIZE];
  if (!ReadFull(stream, dos, sizeof(dos)) || Le16(dos) != 0x5A4D) return PEFILE_NONE;
  uint32_t offset = Le32(dos + 60);
  uint8_t head[4 + PEFILE_FILE_HEADER_SIZE + 2];
  if (!SeekTo(stream, base, offset) || !ReadFull(stream, head, sizeof(head))) return PEFILE_NONE;
  if (memcmp(head, "PE\0\0", 4) != 0) return PEFILE_NONE;
  PEFileHeader file_header;
  const uint8_t *fh = head + 4;
  file_header.machine = Le16(fh);
  file_header.number_of_sections = Le16(fh + 2);
  file_header.time_date_stamp = Le32(fh + 4);
  file_header.pointer_to_symbol_table = Le32(fh + 8);
  file_header.number_of_symbols = Le32(fh + 12);
  file_header.size_of_optional_header = Le16(fh + 16);
  file_header.characteristics = Le16(fh + 18);
  uint16_t magic = Le16(head + 24);

  uint8_t *optional = nullptr;
  int32_t optional_size = 0;
  if (magic == 0x10B) {
    *headers32 = PEHeaders32{};
    optional = headers32->optional_header;
    optional_size = PEFILE_OPTIONAL_HEADER32_SIZE;
  } else if (magic == 0x20B) {
    *headers64 = PEHeaders64{};
    optional = headers64->optional_header;
    optional_size = PEFILE_OPTIONAL_HEADER64_SIZE;
  } else {
    return PEFILE_NONE;
  }
  optional[0] = head[24];
  optional[1] = head[25];
  if (!ReadFull(stream, optional + 2, optional_size - 2)) return PEFILE_NONE;
  if (lfanew != nullptr) *lfanew = offset;
  if (magic == 0x10B) {
    headers32->signature = Le32(head);
    headers32->file_header = file_header;
    headers32->magic = magic;
    headers32->file_alignment = Le32(optional + 36);
    headers32->checksum = Le32(optional + 64);
    headers32->number_of_rva_and_sizes = Le32(optional + 92);
    return PEFILE_PE32;
  }
  headers64->signature = Le32(head);
  headers64->file_header = file_header;
  headers64->magic = magic;
  headers64->file_alignment = Le32(optional + 36);
  headers64->checksum = Le32(optional + 64);
  headers64->number_of_rva_and_sizes = Le32(optional + 108);
  return PEFILE_PE32PLUS;
}

bool PEFile_IsImage(Stream *stream) {
  PEHeaders32 h32;
  PEHeaders64 h64;
  return PEFile_ReadHeaders(stream, nullptr, &h32, &h64) != PEFILE_NONE;
}

bool PEFile_StreamIsPE(Stream *stream) { return PEFile_IsImage(stream); }

bool PEFile_IsPEPath(const char *path) {
  KVT_CHECK_POINTER(path);
  File *file = nullptr;
  if (!OpenShared(path, &file)) return false;
  bool result = PEFile_IsImage(File_GetStream(file));
  File_Delete(&file);
  return result;
}

bool PEFile_IsPE(const char *path) {
  KVT_CHECK_POINTER(path);
  if (File_IsDirectory(path)) return false;
  return PEFile_IsPEPath(path);
}

// ---- Data directories and the certificate table -----------------------------

bool PEFile_GetDataDirectory(Stream *stream, int32_t index, uint32_t *offset, uint32_t *size) {
  KVT_CHECK_POINTER(offset);
  KVT_CHECK_POINTER(size);
  *offset = 0;
  *size = 0;
  PEInfo info;
  if (!ReadInfo(stream, &info)) return false;
  return DirectoryEntry(info, index, offset, size);
}

bool PEFile_GetCertificateTable(Stream *stream, uint32_t *offset, uint32_t *size) {
  KVT_CHECK_POINTER(offset);
  KVT_CHECK_POINTER(size);
  PEInfo info;
  if (!CertificateTable(stream, &info, offset, size)) {
    *offset = 0;
    *size = 0;
    return false;
  }
  return true;
}

bool GetCertificateOffset(Stream *stream, int32_t index, uint32_t *offset, int32_t *length) {
  KVT_CHECK_POINTER(offset);
  KVT_CHECK_POINTER(length);
  PEInfo info;
  return WalkCertificates(stream, index, &info, offset, length);
}

bool PEFile_GetCertificateSize(Stream *stream, int32_t index, int32_t *length) {
  KVT_CHECK_POINTER(length);
  uint32_t offset = 0;
  if (!GetCertificateOffset(stream, index, &offset, length)) return false;
  return *length > 10;
}

bool PEFile_ReadCertificate(Stream *stream, int32_t index, uint8_t *buffer, int32_t size) {
  KVT_CHECK_POINTER(buffer);
  PEInfo info;
  uint32_t offset = 0;
  int32_t length = 0;
  if (!WalkCertificates(stream, index, &info, &offset, &length)) return false;
  if (length > size) return false;
  return SeekTo(stream, info.base, offset) && ReadFull(stream, buffer, length);
}

bool PEFile_GetCertificate(Stream *stream, int32_t index, uint8_t *buffer, int32_t size,
                           int32_t *length) {
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(length);
  *length = 0;
  PEInfo info;
  uint32_t offset = 0;
  int32_t entry = 0;
  if (!WalkCertificates(stream, index, &info, &offset, &entry)) return false;
  if (entry < PEFILE_CERTIFICATE_HEADER_SIZE) return false;
  int32_t data = entry - PEFILE_CERTIFICATE_HEADER_SIZE;
  if (data > size) return false;
  if (!SeekTo(stream, info.base, int64_t{offset} + PEFILE_CERTIFICATE_HEADER_SIZE) ||
      !ReadFull(stream, buffer, data))
    return false;
  *length = data;
  return true;
}

bool PEFile_HasCertificateStream(Stream *stream) {
  uint32_t offset = 0;
  int32_t length = 0;
  return GetCertificateOffset(stream, 0, &offset, &length) && length != 0;
}

bool PEFile_HasCertificate(const char *path) {
  KVT_CHECK_POINTER(path);
  File *file = nullptr;
  if (!OpenShared(path, &file)) return false;
  bool result = PEFile_HasCertificateStream(File_GetStream(file));
  File_Delete(&file);
  return result;
}

// ---- Sections -----------------------------------------------------------------

bool PEFile_ReadSections(Stream *stream, PESection **sections, int32_t *count) {
  KVT_CHECK_POINTER(sections);
  KVT_CHECK_POINTER(count);
  *sections = nullptr;
  *count = 0;
  PEInfo info;
  std::vector<PESection> table;
  if (!ReadInfo(stream, &info) || !ReadSectionTable(stream, info, &table)) return false;
  if (table.empty()) return true;
  *sections = static_cast<PESection *>(
      KVT_ALLOC(static_cast<int64_t>(table.size() * sizeof(PESection)), 0));
  memcpy(*sections, table.data(), table.size() * sizeof(PESection));
  *count = static_cast<int32_t>(table.size());
  return true;
}

bool PEFile_FindSection(Stream *stream, const char *name, uint32_t *offset, uint32_t *size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(offset);
  KVT_CHECK_POINTER(size);
  *offset = 0;
  *size = 0;
  PEInfo info;
  std::vector<PESection> table;
  if (!ReadInfo(stream, &info) || !ReadSectionTable(stream, info, &table)) return false;
  if (strlen(name) > 8) return false;
  for (const PESection &section : table) {
    if (strncasecmp(section.name, name, 8) == 0) {
      *offset = section.pointer_to_raw_data;
      *size = section.size_of_raw_data;
      return true;
    }
  }
  return false;
}

bool PEFile_GetImageEnd(Stream *stream, int64_t *end) {
  KVT_CHECK_POINTER(end);
  *end = 0;
  PEInfo info;
  std::vector<PESection> table;
  if (!ReadInfo(stream, &info) || !ReadSectionTable(stream, info, &table)) return false;
  const PESection *last = nullptr;
  for (const PESection &section : table) {
    if (section.pointer_to_raw_data == 0) continue;
    if (last == nullptr || section.pointer_to_raw_data > last->pointer_to_raw_data) last = &section;
  }
  if (last != nullptr) *end = int64_t{last->pointer_to_raw_data} + last->size_of_raw_data;
  return *end != 0;
}

// ---- Version strings ------------------------------------------------------------

namespace {

// A parse over one resource section; every position is checked against the
// section's length before it is read.
struct VersionParse {
  const uint8_t *data;
  int64_t length;

  static int64_t Align4(int64_t at) { return (at + 3) & ~int64_t{3}; }
  bool Has(int64_t at, int64_t count) const { return at >= 0 && count >= 0 && at + count <= length; }
  uint16_t U16(int64_t at) const { return Le16(data + at); }

  // The first UTF-16LE occurrence of text at an even offset; -1 when none.
  int64_t Find(const char *text) const {
    std::vector<uint8_t> pattern;
    for (const char *c = text; *c; c++) {
      pattern.push_back(static_cast<uint8_t>(*c));
      pattern.push_back(0);
    }
    int64_t from = 0;
    while (from < length) {
      const uint8_t *hit = nullptr;
      if (!Core_FindBytes(data + from, length - from, pattern.data(),
                          static_cast<int64_t>(pattern.size()), &hit))
        return -1;
      int64_t at = hit - data;
      if ((at & 1) == 0) return at;
      from = at + 1;
    }
    return -1;
  }

  // A NUL-terminated UTF-16 text from at, ending before limit; *after is
  // the offset after its NUL. False when no NUL comes before limit.
  bool Text(int64_t at, int64_t limit, std::string *out, int64_t *after) const {
    std::u16string units;
    for (int64_t p = at; p + 2 <= limit; p += 2) {
      char16_t unit = U16(p);
      if (unit == 0) {
        *out = StringW_ToUtf8String(units);
        *after = p + 2;
        return true;
      }
      units.push_back(unit);
    }
    return false;
  }
};

std::string FourPart(uint32_t ms, uint32_t ls) {
  char text[120];
  snprintf(text, sizeof(text), "%d.%d.%d.%d", static_cast<int>(ms >> 16),
           static_cast<int>(ms & 0xffff), static_cast<int>(ls >> 16),
           static_cast<int>(ls & 0xffff));
  return text;
}

} // namespace

bool PEFile_ParseVersionInfo(const uint8_t *data, int32_t length, Dictionary *dict) {
  KVT_CHECK_POINTER(dict);
  if (data == nullptr || length <= 0) return false;
  VersionParse parse{data, length};
  bool found_string = false;

  int64_t key = parse.Find("StringFileInfo");
  if (key >= 6) {
    int64_t header = key - 6;
    int64_t block_end = std::min<int64_t>(header + parse.U16(header), parse.length);
    int64_t child = VersionParse::Align4(key + 30);
    while (child < block_end && parse.Has(child, 6)) {
      uint16_t table_length = parse.U16(child);
      if (table_length < 6) break; // a table that cannot hold itself ends the walk
      int64_t table_end = std::min<int64_t>(child + table_length, block_end);
      int64_t string = VersionParse::Align4(child + 6 + 18);
      while (string < table_end && parse.Has(string, 6)) {
        uint16_t value_units = parse.U16(string + 2);
        std::string name;
        std::string value;
        int64_t after_key = 0;
        if (!parse.Text(string + 6, table_end, &name, &after_key)) break;
        int64_t value_start = VersionParse::Align4(after_key);
        int64_t after_value = 0;
        if (value_start > table_end || !parse.Text(value_start, table_end, &value, &after_value))
          value.clear();
        if (!name.empty() && Dictionary_SetString(dict, name.c_str(), value.c_str()))
          found_string = true;
        string = VersionParse::Align4(value_start + int64_t{value_units} * 2);
      }
      child = string;
    }
  }

  bool result = found_string;
  const char *text = nullptr;
  bool has_file = Dictionary_GetString(dict, "FileVersion", &text);
  bool has_product = Dictionary_GetString(dict, "ProductVersion", &text);
  if (!has_file || !has_product) {
    int64_t version = parse.Find("VS_VERSION_INFO");
    if (version >= 6) {
      int64_t fixed = version - 6 + 40;
      if (parse.Has(fixed, 24)) {
        result = Le32(data + fixed) == 0xFEEF04BD;
        if (result) {
          if (!has_file)
            Dictionary_SetString(dict, "FileVersion",
                                 FourPart(Le32(data + fixed + 8), Le32(data + fixed + 12)).c_str());
          if (!has_product)
            Dictionary_SetString(
                dict, "ProductVersion",
                FourPart(Le32(data + fixed + 16), Le32(data + fixed + 20)).c_str());
        }
      } else {
        result = false;
      }
    }
  }
  return result;
}

bool PEFile_ReadVersionInfo(const char *path, Dictionary *dict) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(dict);
  File *file = nullptr;
  if (!OpenShared(path, &file)) return false;
  Stream *stream = File_GetStream(file);
  bool result = false;
  uint32_t offset = 0;
  uint32_t size = 0;
  if (PEFile_FindSection(stream, ".rsrc", &offset, &size) && size > 0 &&
      size <= static_cast<uint32_t>(PEFILE_MAX_READ)) {
    std::vector<uint8_t> section(size);
    if (Stream_Seek(stream, offset, STREAM_SEEK_SET) &&
        ReadFull(stream, section.data(), static_cast<int32_t>(size)))
      result = PEFile_ParseVersionInfo(section.data(), static_cast<int32_t>(size), dict);
  }
  File_Delete(&file);
  return result;
}

// ---- Authenticode ---------------------------------------------------------------

bool PEFile_HashImage(Stream *stream, Hash *hash) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(hash);
  PEInfo info;
  if (!ReadInfo(stream, &info) || info.number_of_rva_and_sizes < 5) return false;
  if (info.file_alignment == 0) return false;
  const int64_t base = info.base;
  const int64_t lfanew = info.lfanew;
  const int64_t headers_end = info.SectionTable();
  const int64_t checksum = lfanew + 24 + 64;
  const int64_t certificate_entry =
      lfanew + 24 + info.directory_start + 8 * PEFILE_DIRECTORY_CERTIFICATE;
  // The certificate entry that is skipped must lie inside the declared header.
  if (certificate_entry + 8 > headers_end) return false;

  std::vector<PESection> table;
  if (!ReadSectionTable(stream, info, &table)) return false;
  std::stable_sort(table.begin(), table.end(), [](const PESection &a, const PESection &b) {
    return a.pointer_to_raw_data < b.pointer_to_raw_data;
  });

  int64_t file_size = 0;
  uint32_t table_offset = 0;
  uint32_t table_size = 0;
  if (!Stream_GetSize(stream, &file_size)) return false;
  file_size -= base;
  DirectoryEntry(info, PEFILE_DIRECTORY_CERTIFICATE, &table_offset, &table_size);

  Stream sink{hash, &kHashStreamInterface, 0, nullptr};
  if (!HashRange(stream, &sink, base, 0, checksum) ||
      !HashRange(stream, &sink, base, checksum + 4, certificate_entry) ||
      !HashRange(stream, &sink, base, certificate_entry + 8, headers_end))
    return false;

  int64_t alignment = info.file_alignment;
  int64_t sum = headers_end + int64_t{info.number_of_sections} * PEFILE_SECTION_HEADER_SIZE;
  sum = (sum + alignment - 1) / alignment * alignment;
  if (sum > file_size || !HashRange(stream, &sink, base, headers_end, sum)) return false;

  for (const PESection &section : table) {
    if (section.pointer_to_raw_data == 0 || section.size_of_raw_data == 0) continue;
    int64_t from = section.pointer_to_raw_data;
    int64_t to = from + section.size_of_raw_data;
    if (to > file_size || !HashRange(stream, &sink, base, from, to)) return false;
    sum += section.size_of_raw_data;
  }
  if (sum + table_size < file_size &&
      !HashRange(stream, &sink, base, sum, file_size - table_size))
    return false;
  return true;
}

bool PEFile_VerifyStream(CertStore *store, Stream *stream) {
  KVT_CHECK_POINTER(stream);
  if (store == nullptr) return false; // a missing store trusts nothing
  int64_t base = 0;
  if (!Stream_Tell(stream, &base)) return false;
  int32_t length = 0;
  bool ok = PEFile_GetCertificateSize(stream, 0, &length) && length <= PEFILE_MAX_READ;
  std::vector<uint8_t> entry(ok ? static_cast<size_t>(length) : 0);
  int32_t data_length = 0;
  ok = ok && Stream_Seek(stream, base, STREAM_SEEK_SET) &&
       PEFile_GetCertificate(stream, 0, entry.data(), length, &data_length) && data_length > 0;
  PKCS7 *pkcs = Pkcs7_Create();
  ok = ok && Pkcs7_Parse(pkcs, entry.data(), data_length) && Pkcs7_GetDigestHash(pkcs) != nullptr;
  // The image digest with the signer's algorithm; the PKCS#7 verifier
  // compares it with the signed one and checks the signer's chain.
  uint8_t digest[HASH_MAXSIZE] = {};
  Hash *hash = Hash_Create();
  ok = ok && Stream_Seek(stream, base, STREAM_SEEK_SET) &&
       Hash_SetInterface(hash, Pkcs7_GetDigestHash(pkcs)) && PEFile_HashImage(stream, hash) &&
       Hash_Final(hash, digest, sizeof(digest));
  Hash_Release(&hash);
  ok = ok && Pkcs7_VerifyDigest(pkcs, store, digest, sizeof(digest));
  Pkcs7_Release(&pkcs);
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  return ok;
}

bool PEFile_VerifySignature(CertStore *store, const char *path) {
  KVT_CHECK_POINTER(path);
  File *file = nullptr;
  if (!OpenShared(path, &file)) return false;
  bool result = PEFile_VerifyStream(store, File_GetStream(file));
  File_Delete(&file);
  return result;
}

int32_t PEFile_GetSignatureState(CertStore *store, Stream *stream) {
  KVT_CHECK_POINTER(stream);
  int64_t base = 0;
  if (!Stream_Tell(stream, &base)) return PEFILE_SIGNATURE_NONE;
  bool present = PEFile_HasCertificateStream(stream);
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  if (!present) return PEFILE_SIGNATURE_NONE;
  bool verified = PEFile_VerifyStream(store, stream);
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  return verified ? PEFILE_SIGNATURE_VERIFIED : PEFILE_SIGNATURE_NOT_VERIFIED;
}
