// Windows executables from outside: headers, data directories, sections, the
// certificate table, the image digest and the version resource.
#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/hash.h"
#include "core/pefile.h"
#include "core/sha.h"
#include "core/stream.h"
#include "fuzz/fuzz.h"
#include "fuzz/fuzz_stream.h"

// Runs the PE readers over one input held in a FuzzStream, which is rewound for every call because
// each reader may move it. Input that is not a PE file goes straight to the version resource
// parser and ends there. For a PE file the certificate, section, version resource, digest and
// signature steps follow, and most results are dropped, since the aim is to exercise the readers.
static const char kModule[] = "fuzz/pe";

KVT_FUZZ_TARGET(pe) {
  if (size > (4u << 20)) return 0;
  FuzzStream input(data, size);
  uint32_t lfanew = 0;
  PEHeaders32 headers32;
  PEHeaders64 headers64;
  PEFile_ReadHeaders(input.Rewound(), &lfanew, &headers32, &headers64);
  PEFile_IsImage(input.Rewound());
  if (!PEFile_StreamIsPE(input.Rewound())) {
    // The version resource parser also reads blocks that come from memory.
    Dictionary *dict = Dictionary_Create();
    PEFile_ParseVersionInfo(data, static_cast<int32_t>(size), dict);
    Dictionary_Release(&dict);
    return 0;
  }
  // The PE format has 16 data directories, 0 to 15, so index 16 asks for one past the last.
  for (int32_t index = 0; index < 17; index++) {
    uint32_t offset = 0, length = 0;
    PEFile_GetDataDirectory(input.Rewound(), index, &offset, &length);
  }
  uint32_t table_offset = 0, table_size = 0;
  PEFile_GetCertificateTable(input.Rewound(), &table_offset, &table_size);
  PEFile_HasCertificateStream(input.Rewound());
  for (int32_t index = 0; index < 3; index++) {
    uint32_t offset = 0;
    int32_t length = 0;
    GetCertificateOffset(input.Rewound(), index, &offset, &length);
    // The length comes from the input, so it is held to the input's size before it sizes a buffer.
    if (PEFile_GetCertificateSize(input.Rewound(), index, &length) && length > 0 &&
        length <= static_cast<int32_t>(size)) {
      std::vector<uint8_t> buffer(static_cast<size_t>(length));
      PEFile_ReadCertificate(input.Rewound(), index, buffer.data(), length);
      int32_t got = 0;
      PEFile_GetCertificate(input.Rewound(), index, buffer.data(), length, &got);
    }
  }
  PESection *sections = nullptr;
  int32_t count = 0;
  if (PEFile_ReadSections(input.Rewound(), &sections, &count) && sections != nullptr)
    KVT_FREE(sections);
  int64_t end = 0;
  PEFile_GetImageEnd(input.Rewound(), &end);
  uint32_t rsrc_offset = 0, rsrc_size = 0;
  // The offset is tested first, so that size - rsrc_offset cannot wrap; together the tests keep
  // the section inside data, which the parser reads directly.
  if (PEFile_FindSection(input.Rewound(), ".rsrc", &rsrc_offset, &rsrc_size) &&
      rsrc_offset <= size && rsrc_size <= size - rsrc_offset) {
    Dictionary *dict = Dictionary_Create();
    PEFile_ParseVersionInfo(data + rsrc_offset, static_cast<int32_t>(rsrc_size), dict);
    Dictionary_Release(&dict);
  }
  Hash *hash = Hash_Create();
  Hash_SetInterface(hash, &Sha256_Interface);
  PEFile_HashImage(input.Rewound(), hash);
  Hash_Release(&hash);
  PEFile_GetSignatureState(nullptr, input.Rewound());
  return 0;
}
