// The ELF reader: recognises ELF files of either width and byte order, finds
// sections by name and reads the version strings that a build stores as a
// JSON object in the section ".version.json".
//
// Like the PE reader it works on a Stream placed at the start of the file
// (the base); a short read, a failed seek or a field out of range is a
// failure: false, nothing logged.
#pragma once

#include <cstdint>

struct Stream;
struct Dictionary;

enum : int32_t {
  ELFFILE_CLASS32 = 1,
  ELFFILE_CLASS64 = 2,
  ELFFILE_HEADER32_SIZE = 52,
  ELFFILE_HEADER64_SIZE = 64,
  ELFFILE_SECTION32_SIZE = 40,
  ELFFILE_SECTION64_SIZE = 64,
  ELFFILE_IDENT_SIZE = 16,
  // The largest section-name table or section read whole into memory.
  ELFFILE_MAX_READ = 64 * 1024 * 1024,
};

// The fields the reader uses, in host order.
struct ElfHeader32 {
  uint8_t ident[ELFFILE_IDENT_SIZE];
  uint32_t shoff;
  uint16_t shentsize;
  uint16_t shnum;
  uint16_t shstrndx;
};

struct ElfHeader64 {
  uint8_t ident[ELFFILE_IDENT_SIZE];
  uint64_t shoff;
  uint16_t shentsize;
  uint16_t shnum;
  uint16_t shstrndx;
};

struct ElfSection32 {
  uint32_t name;
  uint32_t offset;
  uint32_t size;
};

struct ElfSection64 {
  uint32_t name;
  uint64_t offset;
  uint64_t size;
};

// The class (1 or 2), or 0 when the magic or class is wrong or a read is short.
int32_t ElfFile_ReadHeader(Stream *stream, ElfHeader32 *header32, ElfHeader64 *header64);
bool ElfFile_StreamIsElf(Stream *stream);
// False for a directory.
bool ElfFile_IsElf(const char *path);
// Reads the next section header of the file's class (ident: the 16
// identification bytes), swapping the used fields of a big-endian file.
bool ElfFile_ReadSectionHeader(Stream *stream, const uint8_t *ident, ElfSection32 *section32,
                               ElfSection64 *section64);
// The offset and size of the first section whose name equals name ignoring
// ASCII case.
bool ElfFile_FindSection(Stream *stream, const char *name, uint64_t *offset, uint64_t *size);
// ".datastore" / ".skinstore"; a missing or empty section is false with
// both outputs 0.
bool ElfFile_FindDataStore(Stream *stream, uint64_t *offset, uint64_t *size);
bool ElfFile_FindSkinStore(Stream *stream, uint64_t *offset, uint64_t *size);
// Merges the JSON object of ".version.json" into dict, whose keys then
// compare ignoring ASCII case; true when the JSON parsed.
bool ElfFile_ReadVersionInfo(const char *path, Dictionary *dict);
