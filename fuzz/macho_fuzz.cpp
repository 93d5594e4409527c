// Apple formats from outside: thin and fat Mach-O files with their code
// signatures, XAR packages with their table of contents, and disk-image
// trailers.
#include "core/hash.h"
#include "core/machofile.h"
#include "core/sha.h"
#include "core/stream.h"
#include "fuzz/fuzz.h"
#include "fuzz/fuzz_stream.h"

// Runs the Mach-O, XAR and disk-image readers over one input and drops their results, so what it
// can show is a crash or a bad memory access, not a wrong answer. Each reader gets the stream
// through Rewound, because the one before may have left it anywhere. The deeper Mach-O, XAR and
// DMG steps each wait for their own format test, and the three tests do not exclude one another.
KVT_FUZZ_TARGET(macho) {
  if (size > (4u << 20)) return 0;
  FuzzStream input(data, size);
  int64_t slice = 0;
  MachOHeader32 header32;
  MachOHeader64 header64;
  MachOFile_ReadHeader(input.Rewound(), &slice, &header32, &header64);
  if (MachOFile_StreamIsMachO(input.Rewound())) {
    int64_t data_offset = 0;
    uint32_t data_size = 0;
    slice = 0;
    MachOFile_FindLoadCommand(input.Rewound(), MACHOFILE_LC_CODE_SIGNATURE, &slice, &data_offset,
                              &data_size);
    int64_t offset = 0;
    int32_t length = 0;
    MachOFile_GetCodeSignature(input.Rewound(), &offset, &length);
    MachOFile_StreamHasCertificate(input.Rewound());
    Hash *hash = Hash_Create();
    Hash_SetInterface(hash, &Sha256_Interface);
    MachOFile_VerifyCodeDirectory(input.Rewound(), hash);
    Hash_Release(&hash);
    MachOFile_GetSignatureState(nullptr, input.Rewound());
  }
  if (MachOFile_StreamIsXar(input.Rewound())) MachOFile_CheckPackageStream(nullptr, input.Rewound());
  if (MachOFile_StreamIsDmg(input.Rewound())) {
    int64_t offset = 0, length = 0;
    MachOFile_FindDmgDataArea(input.Rewound(), &offset, &length);
  }
  return 0;
}
