// The PE reader: recognises Windows executables, finds sections and the
// certificate table, feeds the Authenticode image digest to a Hash and reads
// the version strings of the ".rsrc" section.
//
// Every operation works on a Stream placed at the start of the file (the
// base, remembered with Stream_Tell); offsets in the format count from there.
// A short read, a failed seek or a field that points outside the file is a
// failure: false, nothing logged. Lengths taken from the file are bounded
// before memory is allocated for them.
#pragma once

#include <cstdint>

struct Stream;
struct Hash;
struct Dictionary;
struct CertStore;

// The widths PEFile_ReadHeaders answers.
enum PEFileKind : int32_t {
  PEFILE_NONE = 0,
  PEFILE_PE32 = 1,
  PEFILE_PE32PLUS = 2,
};

enum : int32_t {
  PEFILE_DOS_HEADER_SIZE = 64,
  PEFILE_FILE_HEADER_SIZE = 20,
  PEFILE_OPTIONAL_HEADER32_SIZE = 224,
  PEFILE_OPTIONAL_HEADER64_SIZE = 240,
  PEFILE_SECTION_HEADER_SIZE = 40,
  PEFILE_DIRECTORY_CERTIFICATE = 4,
  PEFILE_CERTIFICATE_HEADER_SIZE = 8,
  // The largest section or certificate entry read whole into memory.
  PEFILE_MAX_READ = 64 * 1024 * 1024,
};

struct PEFileHeader {
  uint16_t machine;
  uint16_t number_of_sections;
  uint32_t time_date_stamp;
  uint32_t pointer_to_symbol_table;
  uint32_t number_of_symbols;
  uint16_t size_of_optional_header;
  uint16_t characteristics;
};

// The headers as read: the signature, the file header and the optional
// header of the standard size (its raw bytes and the fields the readers use).
struct PEHeaders32 {
  uint32_t signature;
  PEFileHeader file_header;
  uint8_t optional_header[PEFILE_OPTIONAL_HEADER32_SIZE];
  uint16_t magic;
  uint32_t file_alignment;
  uint32_t checksum;
  uint32_t number_of_rva_and_sizes;
};

struct PEHeaders64 {
  uint32_t signature;
  PEFileHeader file_header;
  uint8_t optional_header[PEFILE_OPTIONAL_HEADER64_SIZE];
  uint16_t magic;
  uint32_t file_alignment;
  uint32_t checksum;
  uint32_t number_of_rva_and_sizes;
};

// A section table entry, as the readers use it.
struct PESection {
  char name[9]; // NUL-padded 8-byte name, terminated
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
};

// Where an image's signature stands.
enum PEFileSignature : int32_t {
  PEFILE_SIGNATURE_NONE = 0,
  PEFILE_SIGNATURE_NOT_VERIFIED = 1,
  PEFILE_SIGNATURE_VERIFIED = 2,
};

// 0 not a PE, 1 PE32, 2 PE32+; fills the headers of the width found. lfanew
// (may be NULL) receives the offset of the PE headers from the base.
int32_t PEFile_ReadHeaders(Stream *stream, uint32_t *lfanew, PEHeaders32 *headers32,
                           PEHeaders64 *headers64);
bool PEFile_IsImage(Stream *stream);
bool PEFile_StreamIsPE(Stream *stream);
// Opens the file for shared reading and tests it.
bool PEFile_IsPEPath(const char *path);
// False for a directory, else PEFile_IsPEPath.
bool PEFile_IsPE(const char *path);

// The data-directory entry of index; false when the index lies beyond
// NumberOfRvaAndSizes or outside the optional header the file declares.
bool PEFile_GetDataDirectory(Stream *stream, int32_t index, uint32_t *offset, uint32_t *size);
// Entry 4; false, with both outputs 0, when the size is 0.
bool PEFile_GetCertificateTable(Stream *stream, uint32_t *offset, uint32_t *size);
// Walks the certificate table to entry index: its offset from the base and
// its length field (header included).
bool GetCertificateOffset(Stream *stream, int32_t index, uint32_t *offset, int32_t *length);
// The entry's length field; false unless the entry is longer than 10 bytes.
bool PEFile_GetCertificateSize(Stream *stream, int32_t index, int32_t *length);
// The whole entry (header included) into buffer; false when it is larger
// than size.
bool PEFile_ReadCertificate(Stream *stream, int32_t index, uint8_t *buffer, int32_t size);
// The certificate data (the entry without its 8-byte header) into buffer and
// its length; false when the buffer is smaller.
bool PEFile_GetCertificate(Stream *stream, int32_t index, uint8_t *buffer, int32_t size,
                           int32_t *length);
bool PEFile_HasCertificateStream(Stream *stream);
bool PEFile_HasCertificate(const char *path);

// The section table as the file declares it (after an optional header of
// SizeOfOptionalHeader bytes). count receives the number of entries; the
// table is a new block freed with KVT_FREE (NULL when there are none).
bool PEFile_ReadSections(Stream *stream, PESection **sections, int32_t *count);
// PointerToRawData and SizeOfRawData of the first section whose name equals
// name ignoring ASCII case.
bool PEFile_FindSection(Stream *stream, const char *name, uint32_t *offset, uint32_t *size);
// The end of the section whose raw data lies furthest into the file; false
// when that comes to 0.
bool PEFile_GetImageEnd(Stream *stream, int64_t *end);

// The version strings of the ".rsrc" section into dict.
bool PEFile_ReadVersionInfo(const char *path, Dictionary *dict);
// The same over a resource section already in memory (offsets and alignment
// count from data).
bool PEFile_ParseVersionInfo(const uint8_t *data, int32_t length, Dictionary *dict);

// Feeds the bytes of the Authenticode image digest to hash.
bool PEFile_HashImage(Stream *stream, Hash *hash);

// Authenticode verification against the store: the PKCS#7 signature of
// certificate entry 0 must sign the image digest (with the signer's digest
// algorithm) and its signer must chain to the store.
bool PEFile_VerifyStream(CertStore *store, Stream *stream);
bool PEFile_VerifySignature(CertStore *store, const char *path);
// NONE without a certificate entry, VERIFIED only when PEFile_VerifyStream
// says so, NOT_VERIFIED otherwise.
int32_t PEFile_GetSignatureState(CertStore *store, Stream *stream);
