// ELF files from outside: the header of either width and byte order, section
// look-ups, the data and skin stores and the version object.
#include <string>

#include "core/dictionary.h"
#include "core/elffile.h"
#include "core/stream.h"
#include "fuzz/fuzz.h"
#include "fuzz/fuzz_stream.h"

KVT_FUZZ_TARGET(elf) {
  if (size > (4u << 20)) return 0;
  FuzzStream input(data, size);
  ElfHeader32 header32;
  ElfHeader64 header64;
  ElfFile_ReadHeader(input.Rewound(), &header32, &header64);
  if (!ElfFile_StreamIsElf(input.Rewound())) return 0;
  uint64_t offset = 0, length = 0;
  ElfFile_FindSection(input.Rewound(), ".text", &offset, &length);
  ElfFile_FindDataStore(input.Rewound(), &offset, &length);
  ElfFile_FindSkinStore(input.Rewound(), &offset, &length);
  static const std::string path = Fuzz_TempPath("input.elf");
  if (Fuzz_WriteFile(path, data, size)) {
    Dictionary *dict = Dictionary_Create();
    ElfFile_ReadVersionInfo(path.c_str(), dict);
    Dictionary_Release(&dict);
  }
  return 0;
}
