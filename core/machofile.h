// The Mach-O reader: thin and fat Mach-O files and their embedded code
// signatures, application and framework bundles with their Info.plist, XAR
// packages with their table of contents (TOC), and UDIF disk images, whose
// trailer names the data area in which a data store is stamped.
//
// Like the PE and ELF readers, every stream operation works on a Stream
// placed at the start of the file (the base, remembered with Stream_Tell);
// offsets in the formats count from there. A short read, a failed seek or a
// field that points outside the file or outside the structure that holds it
// is a failure: false, nothing logged unless said so. Lengths taken from the
// file are bounded before memory is allocated for them. The path forms open
// the file for shared reading and are false for a directory.
//
// Signatures: the code-directory page hashes and the XAR checksums are
// checked here; the CMS signatures over them, and the signers' chains to a
// certificate store, by the PKCS#7 and chain verifiers.
#pragma once

#include <cstdint>

struct Stream;
struct Hash;
struct Dictionary;
struct CertStore;

// What MachOFile_ReadHeader answers.
enum MachOFileKind : int32_t {
  MACHOFILE_NONE = 0,
  MACHOFILE_THIN32 = 1,
  MACHOFILE_THIN64 = 2,
};

enum : uint32_t {
  MACHOFILE_MAGIC32 = 0xfeedface,
  MACHOFILE_MAGIC64 = 0xfeedfacf,
  MACHOFILE_FAT_MAGIC = 0xcafebabe,
  MACHOFILE_LC_CODE_SIGNATURE = 29,
  MACHOFILE_CPU_X86 = 7,
  MACHOFILE_CPU_X86_64 = 0x1000007,
  MACHOFILE_SUPERBLOB_MAGIC = 0xfade0cc0,
  MACHOFILE_CODEDIRECTORY_MAGIC = 0xfade0c02,
  MACHOFILE_SIGNATURE_BLOB_MAGIC = 0xfade0b01,
  MACHOFILE_SLOT_CODEDIRECTORY = 0,
  MACHOFILE_SLOT_ALTERNATE_CODEDIRECTORY = 0x1000,
  MACHOFILE_SLOT_SIGNATURE = 0x10000,
  MACHOFILE_XAR_MAGIC = 0x78617221, // "xar!"
  MACHOFILE_DMG_MAGIC = 0x6b6f6c79, // "koly"
};

enum : int32_t {
  MACHOFILE_HEADER32_SIZE = 28,
  MACHOFILE_HEADER64_SIZE = 32,
  MACHOFILE_XAR_HEADER_SIZE = 28,
  MACHOFILE_DMG_TRAILER_SIZE = 512,
  MACHOFILE_DMG_AREA_OFFSET = 296, // in the trailer: the data area's offset
  MACHOFILE_DMG_AREA_LENGTH = 304, // and its length
  MACHOFILE_PATH_SIZE = 1024,
  MACHOFILE_HASH_CHUNK = 16384, // package files and pages go through the Hash in such chunks
  MACHOFILE_TOC_CHUNK = 65536,  // a package's TOC buffer grows by at most this much per step
  // The largest code directory, CMS blob, TOC or package signature read whole
  // into memory. Larger ones are refused.
  MACHOFILE_MAX_READ = 64 * 1024 * 1024,
  // The most architectures a fat header may list.
  MACHOFILE_MAX_FAT_ARCHS = 64,
};

// The headers in host order (the files are little-endian as x86 and ARM
// builds write them).
struct MachOHeader32 {
  uint32_t magic;
  uint32_t cputype;
  uint32_t cpusubtype;
  uint32_t filetype;
  uint32_t ncmds;
  uint32_t sizeofcmds;
  uint32_t flags;
};

struct MachOHeader64 {
  uint32_t magic;
  uint32_t cputype;
  uint32_t cpusubtype;
  uint32_t filetype;
  uint32_t ncmds;
  uint32_t sizeofcmds;
  uint32_t flags;
  uint32_t reserved;
};

// Where a Mach-O file's code signature stands.
enum MachOFileSignature : int32_t {
  MACHOFILE_SIGNATURE_NONE = 0,         // no certificate blob in the code signature
  MACHOFILE_SIGNATURE_NOT_VERIFIED = 1, // present, but it does not verify against the store
  MACHOFILE_SIGNATURE_VERIFIED = 2,     // checked against the store
};

// What a package check found.
enum MachOFilePackage : int32_t {
  MACHOFILE_PACKAGE_INVALID = 0,      // not a package, damaged, or a checksum that does not hold
  MACHOFILE_PACKAGE_UNSIGNED = 1,     // intact (TOC and every file checked) but carries no signature
  MACHOFILE_PACKAGE_NOT_VERIFIED = 2, // intact and signed; the signature fails or rests on MD5
  MACHOFILE_PACKAGE_VERIFIED = 3,     // intact and the signature checked against the store
};

// ---- Mach-O -------------------------------------------------------------------

// 1 thin 32-bit, 2 thin 64-bit, 0 neither. A fat file is followed into the
// slice of the system's CPU type (x86 on a 32-bit system, x86-64 on a 64-bit
// one, else the first); its offset is written to slice_offset. For a thin
// file slice_offset (may be NULL) is left as the caller set it. Leaves the
// stream after the header read.
int32_t MachOFile_ReadHeader(Stream *stream, int64_t *slice_offset, MachOHeader32 *header32,
                             MachOHeader64 *header64);
bool MachOFile_StreamIsMachO(Stream *stream);
// Opens the file with a single attempt (no retries).
bool MachOFile_IsMachO(const char *path);

// The load command (the code-signature command) of the slice: the slice
// offset and the command's data offset (from the base: slice offset + the
// command's own offset) and size.
bool MachOFile_FindLoadCommand(Stream *stream, uint32_t command, int64_t *slice_offset,
                               int64_t *data_offset, uint32_t *data_size);
// The signature blob's CMS data: its offset from the base and its size (the
// blob length less its 8-byte header).
bool MachOFile_GetCodeSignature(Stream *stream, int64_t *offset, int32_t *size);
bool MachOFile_StreamHasCertificate(Stream *stream);
bool MachOFile_HasCertificate(const char *path);

// Feeds every code directory tried (as stored, header included) to hash and
// checks its pages; true at the first one whose pages all match.
bool MachOFile_VerifyCodeDirectory(Stream *stream, Hash *hash);
// Checks every page of the slice against the code directory's hash slots.
// directory: the code directory blob after its 8-byte header; length: its
// byte count.
bool MachOFile_VerifyCodePages(Stream *stream, int64_t slice_offset, const uint8_t *directory,
                               int32_t length);
// Code-signature verification against the store: the CMS signature must sign
// the digest of a code directory whose pages all match, and its signer must
// chain to the store.
bool MachOFile_VerifyStream(CertStore *store, Stream *stream);
bool MachOFile_VerifySignature(CertStore *store, const char *path);
// NONE without a certificate blob, VERIFIED only when MachOFile_VerifyStream
// says so, NOT_VERIFIED otherwise.
int32_t MachOFile_GetSignatureState(CertStore *store, Stream *stream);

// ---- XAR packages ---------------------------------------------------------------

// A 28-byte header with the magic, a header size of at least 28 and a
// version of at least 1.
bool MachOFile_StreamIsXar(Stream *stream);
bool MachOFile_IsXar(const char *path);
// Checks the package: the TOC against its stored checksum, every file's
// archived data against its checksum, and the signature over the TOC
// checksum with its certificates' chain to the store (never over an MD5
// checksum). Logs the checksum failures.
int32_t MachOFile_CheckPackageStream(CertStore *store, Stream *stream);
int32_t MachOFile_CheckPackage(CertStore *store, const char *path);
// True only for MACHOFILE_PACKAGE_VERIFIED.
bool MachOFile_VerifyPackage(CertStore *store, const char *path);
// Checks the archived checksum of every "file" element of level (and of the
// files nested in them). heap: the heap's offset from the base; parent: the
// path text the files' names are appended to, for messages. A "data"
// element that lacks any of its fields fails.
bool MachOFile_VerifyTocFiles(Stream *stream, Dictionary *level, int64_t heap,
                              const char *parent);
// "SHA1" for 1, "MD5" for 2, else "".
const char *MachOFile_XarChecksumName(int32_t algorithm);
// The element's "offset" and "size" children; false when either is missing
// or negative.
bool MachOFile_GetOffsetSize(Dictionary *element, int64_t *offset, int64_t *size);

// ---- Disk images ------------------------------------------------------------------

// The last 512 bytes begin with "koly".
bool MachOFile_StreamIsDmg(Stream *stream);
// The data area named in the trailer (offset from the base); both outputs 0
// and false without a trailer or when the area lies outside the file.
bool MachOFile_FindDmgDataArea(Stream *stream, int64_t *offset, int64_t *length);

// ---- Bundles -----------------------------------------------------------------------

// A directory ending in ".app" or ".framework" (ignoring case) whose
// Info.plist exists.
bool MachOFile_IsBundle(const char *path);
// "Contents/Info.plist" of an application, "Resources/Info.plist" of a
// framework; false when it does not fit out.
bool MachOFile_GetBundleInfoPlist(const char *bundle, char *out, int32_t size);
// For a path whose directory contains ".app/Contents/MacOS" (ignoring case),
// the path up to and including ".app".
bool MachOFile_GetBundleFromExecutable(const char *path, char *out, int32_t size);
// The version strings of the bundle (or of the bundle holding an executable)
// from its Info.plist; every Info.plist key is merged in as well.
bool MachOFile_ReadVersionInfo(const char *path, Dictionary *dict);
