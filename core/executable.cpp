/*
 * Reads what a program file carries besides its code: version strings, signatures, a data store
 * (plain text or a checksummed, possibly compressed block) and an encrypted skin store. Probes on
 * the open stream pick the PE, ELF, Mach-O or disk image parser. For a store, the area that may
 * hold it is copied into memory, the file is closed, and the magic is searched for and the store
 * parsed in that copy. One global state holds the own path and its version strings from
 * Executable_Init to Executable_Uninit; the version and store readers use it when given no path.
 * Store buffers belong to the caller, who returns them through the matching Free function.
 */
#include "core/executable.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/aes.h"
#include "core/appendedsignature.h"
#include "core/core.h"
#include "core/crc.h"
#include "core/dictionary.h"
#include "core/elffile.h"
#include "core/file.h"
#include "core/hmac.h"
#include "core/linux/platform.h"
#include "core/machofile.h"
#include "core/pefile.h"
#include "core/str.h"
#include "core/stream.h"

static const char kModule[] = "core/executable";

namespace {

// The two dictionary pointers may name the same object: they do after the first
// Executable_SetPath, and part on the second. Code that releases them has to compare them first,
// or one dictionary would be released twice.
struct ExecutableState {
  bool initialized;
  char path[EXECUTABLE_PATH_SIZE];
  Dictionary *current; // version strings of the own path
  Dictionary *first;   // those loaded at initialisation
};

// Static storage starts zeroed, so before Executable_Init the path is empty and both dictionaries
// are null.
ExecutableState g_executable;

// The two data store magics differ at their fifth character ('A' against 'S'), so a search for one
// cannot stop at the start of the other. Searches leave out the terminating NUL.
const char kTextMagic[] = "KVTDATASTORE";
const char kBlockMagic[] = "KVTDS";
const char kSkinMagic[] = "KVTSS1";
constexpr int32_t kSkinMagicLength = 6;

// Big-endian readers for store headers. Each byte is widened to uint32_t before the shift, so a
// high top byte never shifts into the sign bit of an int. The caller checks that the bytes exist.
uint32_t Be16(const uint8_t *p) { return (uint32_t{p[0]} << 8) | p[1]; }
uint32_t Be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Loops because one read may return fewer bytes than asked for. A read that fails or yields
// nothing before length is reached makes the whole call fail, so true means the buffer is
// completely filled.
bool ReadFull(Stream *stream, void *buffer, int64_t length) {
  uint8_t *out = static_cast<uint8_t *>(buffer);
  int64_t done = 0;
  while (done < length) {
    int64_t left = length - done;
    // Stream_Read takes a 32-bit count, so a larger request is split into pieces of at most 1 GiB.
    int32_t chunk = left > (1 << 30) ? (1 << 30) : static_cast<int32_t>(left);
    int32_t got = 0;
    if (!Stream_Read(stream, out + done, chunk, &got) || got <= 0) return false;
    done += got;
  }
  return true;
}

// A path from a caller as the module compares it: "~" expanded, normalised,
// no trailing separator. False when it does not fit.
bool CanonicalPath(const char *path, char *out) {
  return Path_Expand(path, out, EXECUTABLE_PATH_SIZE) &&
         Path_Normalize(out, EXECUTABLE_PATH_SIZE, false);
}

// The file a path-less request means.
const char *ChoosePath(const char *path) {
  // A null and an empty path mean the same: the own path, which may itself be empty. OpenShared
  // then refuses it.
  return path != nullptr && path[0] != '\0' ? path : g_executable.path;
}

// On success the caller owns *file and must end it with CloseShared; on failure the object has
// already been deleted here.
bool OpenShared(const char *path, File **file) {
  if (path[0] == '\0' || File_IsDirectory(path)) return false;
  *file = File_Create();
  if (File_Open(*file, path, FILE_MODE_SHARED_READ | FILE_MODE_QUIET_MISSING)) return true;
  File_Delete(file);
  return false;
}

// The end of an OpenShared file: closed by its reader, then freed.
void CloseShared(File **file) {
  File_Close(*file);
  File_Delete(file);
}

// Reads [offset, offset + size) of the file into a new block.
bool ReadArea(Stream *stream, int64_t offset, int64_t size, int64_t limit,
              std::vector<uint8_t> *area) {
  // The limit is tested before the resize, because size comes from headers in the file: a huge
  // claimed size is refused without allocating memory for it.
  if (offset < 0 || size <= 0 || size > limit) return false;
  area->resize(static_cast<size_t>(size));
  return Stream_Seek(stream, offset, STREAM_SEEK_SET) && ReadFull(stream, area->data(), size);
}

// This probe and the three below rewind before they look, so they can run in any order on one
// stream. None of them promises a position afterwards, which is why callers rewind again before
// they pass the stream to a parser.
bool IsPE(Stream *stream) {
  return Stream_Seek(stream, 0, STREAM_SEEK_SET) && PEFile_StreamIsPE(stream);
}

bool IsElf(Stream *stream) {
  return Stream_Seek(stream, 0, STREAM_SEEK_SET) && ElfFile_StreamIsElf(stream);
}

bool IsMachO(Stream *stream) {
  return Stream_Seek(stream, 0, STREAM_SEEK_SET) && MachOFile_StreamIsMachO(stream);
}

bool IsDmg(Stream *stream) {
  return Stream_Seek(stream, 0, STREAM_SEEK_SET) && MachOFile_StreamIsDmg(stream);
}

// The data area of a file: a PE's certificate table, the area a disk
// image's trailer names, an ELF ".datastore".
bool FindDataArea(Stream *stream, int64_t *offset, int64_t *size) {
  *offset = 0;
  *size = 0;
  // The first format that matches decides. If its parser then finds no area, the search ends with
  // false and the other formats are not tried.
  if (IsPE(stream)) {
    uint32_t table = 0;
    uint32_t table_size = 0;
    if (!Stream_Seek(stream, 0, STREAM_SEEK_SET) ||
        !PEFile_GetCertificateTable(stream, &table, &table_size))
      return false;
    *offset = table;
    *size = table_size;
    return true;
  }
  if (IsDmg(stream))
    return Stream_Seek(stream, 0, STREAM_SEEK_SET) &&
           MachOFile_FindDmgDataArea(stream, offset, size);
  if (IsElf(stream)) {
    uint64_t section = 0;
    uint64_t section_size = 0;
    if (!Stream_Seek(stream, 0, STREAM_SEEK_SET) ||
        !ElfFile_FindDataStore(stream, &section, &section_size))
      return false;
    // Each value is held to half the int64_t range, so the casts keep them positive and even
    // offset plus size cannot overflow.
    if (section > static_cast<uint64_t>(INT64_MAX / 2) ||
        section_size > static_cast<uint64_t>(INT64_MAX / 2))
      return false;
    *offset = static_cast<int64_t>(section);
    *size = static_cast<int64_t>(section_size);
    return true;
  }
  return false;
}

// The skin area: from the image end of a PE to its certificate table (or the
// end of the file), an ELF ".skinstore", or the whole of any other file.
bool FindSkinArea(Stream *stream, int64_t *offset, int64_t *size) {
  *offset = 0;
  *size = 0;
  int64_t file_size = 0;
  if (!Stream_GetSize(stream, &file_size)) return false;
  int64_t start = 0;
  // For a PE whose image ends at 4096 and whose certificate table starts at 10240, the area is
  // offset 4096 with size 6144. Without a table it runs from 4096 to the end of the file.
  if (IsPE(stream)) {
    int64_t end = 0;
    uint32_t table = 0;
    uint32_t table_size = 0;
    Stream_Seek(stream, 0, STREAM_SEEK_SET);
    bool has_end = PEFile_GetImageEnd(stream, &end);
    Stream_Seek(stream, 0, STREAM_SEEK_SET);
    bool has_table = PEFile_GetCertificateTable(stream, &table, &table_size);
    // A certificate table that starts inside the image leaves no skin area.
    if (has_end && has_table && table < end) return false;
    if (has_end && has_table && table > end) {
      *offset = end;
      *size = table - end;
      return true;
    }
    // start stays 0 for a file that is neither PE nor ELF, so the same lines below then cover the
    // whole file.
    start = end;
  } else if (IsElf(stream)) {
    uint64_t section = 0;
    uint64_t section_size = 0;
    if (!Stream_Seek(stream, 0, STREAM_SEEK_SET) ||
        !ElfFile_FindSkinStore(stream, &section, &section_size))
      return false;
    if (section > static_cast<uint64_t>(INT64_MAX / 2) ||
        section_size > static_cast<uint64_t>(INT64_MAX / 2))
      return false;
    *offset = static_cast<int64_t>(section);
    *size = static_cast<int64_t>(section_size);
    return true;
  }
  // An image end beyond the actual file, as in a truncated one, would give a negative size.
  if (file_size < start) return false;
  *offset = start;
  *size = file_size - start;
  return true;
}

// Allocates one byte more than count for a NUL that *length does not include. An empty store
// therefore yields a one-byte block, not a null pointer, and still has to be freed. The result is
// always true, so callers can return it directly.
bool CopyOut(const uint8_t *data, int32_t count, char **buffer, int32_t *length) {
  *buffer = static_cast<char *>(KVT_ALLOC(int64_t{count} + 1, 0));
  if (count > 0) memcpy(*buffer, data, static_cast<size_t>(count));
  (*buffer)[count] = '\0';
  *length = count;
  return true;
}

// The output of a compressed store starts at this size and doubles as the
// stream fills it, up to the size the header gives: a header that claims
// more than its stream holds costs no more than the stream really yields.
constexpr int64_t kInflateFirst = 64 * 1024;

// Gives block (holding used bytes) capacity + 1 bytes, the used ones kept.
char *GrowBlock(char *block, int64_t used, int64_t capacity) {
  // Allocates, copies and frees, so the block moves: the caller must replace its pointer and
  // anything derived from it. The extra byte is the room InflateStore uses to notice an over-long
  // stream, and later for the NUL.
  char *grown = static_cast<char *>(KVT_ALLOC(capacity + 1, 0));
  if (used > 0) memcpy(grown, block, static_cast<size_t>(used));
  KVT_FREE(block);
  return grown;
}

// True when inflating ended at the stream's end with exactly the expected
// bytes; otherwise logs why not.
bool InflatedWhole(int result, int ended, int64_t produced, uint32_t expected) {
  // Z_BUF_ERROR passes this first test because it only says that no progress was possible; the
  // later branches then report it as an over-long or a cut stream. The order matters for the
  // messages, since each branch relies on the earlier ones having ruled out their cases.
  if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR)
    KVT_LOG(LOG_DEBUG, 0, "Data store uncompress error (%d)", result);
  else if (produced > expected)
    KVT_LOG(LOG_DEBUG, 0, "Data store inflates past the %u bytes its header gives", expected);
  else if (result != Z_STREAM_END)
    KVT_LOG(LOG_DEBUG, 0, "Data store body ends inside its compressed stream (%lld bytes inflated)",
            static_cast<long long>(produced));
  else if (produced != expected)
    KVT_LOG(LOG_DEBUG, 0, "Data store inflates to %lld bytes, its header gives %u",
            static_cast<long long>(produced), expected);
  else if (ended != Z_OK)
    KVT_LOG(LOG_DEBUG, 0, "Data store uncompress error (%d)", ended);
  else
    return true;
  return false;
}

// Inflates a zlib or gzip body into a new NUL-terminated block of exactly
// expected bytes. A stream that yields fewer or more bytes than expected,
// or ends before its end mark, is refused; inflate is never given room for
// more than expected + 1 bytes, so an over-long stream is seen without
// being inflated further.
bool InflateStore(const uint8_t *body, uint32_t body_length, uint32_t expected, char **buffer,
                  int32_t *length) {
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  int result = inflateInit2(&zs, 47); // zlib or gzip header, 32 KiB window
  if (result != Z_OK) {
    KVT_LOG(LOG_DEBUG, 0, "Data store uncompress error (%d)", result);
    return false;
  }
  zs.next_in = const_cast<Bytef *>(body);
  zs.avail_in = body_length;
  // With expected = 100000 the first block has capacity 65536 and room for 65537 bytes. Once that
  // is full, capacity becomes min(131072, 100000) = 100000 and the second round offers the
  // remaining 34464 bytes. A stream that fills those too has produced 100001 bytes and is refused.
  int64_t capacity = std::min<int64_t>(expected, kInflateFirst);
  char *inflated = static_cast<char *>(KVT_ALLOC(capacity + 1, 0));
  int64_t produced = 0;
  for (;;) {
    // Recomputed on each round because GrowBlock may have moved the block.
    zs.next_out = reinterpret_cast<Bytef *>(inflated + produced);
    zs.avail_out = static_cast<uInt>(capacity + 1 - produced);
    result = inflate(&zs, Z_SYNC_FLUSH);
    produced = static_cast<int64_t>(zs.total_out);
    // Stopping here on excess output also guarantees that growth below makes progress: a full
    // block at capacity == expected holds expected + 1 bytes and leaves the loop, so capacity is
    // still below expected whenever it is doubled.
    if (result == Z_STREAM_END || produced > expected) break;
    if (result != Z_OK && result != Z_BUF_ERROR) break;
    // Room left but nothing more to inflate: the body ends inside the stream.
    if (zs.avail_out > 0 && (zs.avail_in == 0 || result == Z_BUF_ERROR)) break;
    if (zs.avail_out == 0) {
      capacity = std::min<int64_t>(capacity * 2, expected);
      inflated = GrowBlock(inflated, produced, capacity);
    }
  }
  // Runs for every way out of the loop, so zlib's state is released before the result is judged.
  int ended = inflateEnd(&zs);
  if (!InflatedWhole(result, ended, produced, expected)) {
    KVT_FREE(inflated);
    return false;
  }
  // Only a stream of exactly expected bytes gets this far, so the spare byte is free for the NUL.
  inflated[expected] = '\0';
  *buffer = inflated;
  *length = static_cast<int32_t>(expected);
  return true;
}

} // namespace

// ---- State ------------------------------------------------------------------

bool Executable_Init() {
  if (g_executable.initialized) return true;
  g_executable.current = Dictionary_Create();
  g_executable.first = nullptr;
  char path[EXECUTABLE_PATH_SIZE];
  // A path that cannot be found or normalised is not fatal: the state is set up with an empty path
  // and an empty dictionary, and the function still returns true.
  bool ok = Platform_GetDirectory(PLATFORM_DIRECTORY_MODULE_APP_PATH, path, sizeof(path)) &&
            Path_Normalize(path, sizeof(path), false);
  if (!ok) path[0] = '\0';
  g_executable.initialized = true;
  Executable_SetPath(path);
  return true;
}

bool Executable_Uninit() {
  // When both pointers name one dictionary, only the release through current runs. Resetting the
  // whole state afterwards clears the leftover pointer and lets Executable_Init run again.
  if (g_executable.first != nullptr && g_executable.first != g_executable.current)
    Dictionary_Release(&g_executable.first);
  if (g_executable.current != nullptr) Dictionary_Release(&g_executable.current);
  g_executable = ExecutableState{};
  return true;
}

// The first call makes its dictionary the one kept as first. The second leaves that one untouched
// and creates a new current; later calls clear and refill this current. A path that is too long is
// refused before any state changes.
bool Executable_SetPath(const char *path) {
  KVT_CHECK_POINTER(path);
  // A path cut to the buffer would name another file.
  if (strlen(path) >= sizeof(g_executable.path)) return false;
  String_Copy(g_executable.path, path, sizeof(g_executable.path));
  if (g_executable.current == nullptr) g_executable.current = Dictionary_Create();
  if (g_executable.first == nullptr) {
    g_executable.first = g_executable.current;
  } else if (g_executable.current == g_executable.first) {
    g_executable.current = Dictionary_Create();
  }
  Dictionary_Clear(g_executable.current);
  Dictionary_SetCaseSensitive(g_executable.current, true);
  // The result is ignored on purpose of the return value: true means the path was stored, and a
  // file without version strings just leaves the dictionary empty.
  if (path[0] != '\0') Executable_LoadInfo(path, g_executable.current);
  return true;
}

bool Executable_Reset() {
  // Releases the dictionary of a later path and makes the first one current again. If they are
  // already the same there is nothing to do, so repeated calls are harmless.
  if (g_executable.first != nullptr && g_executable.current != g_executable.first) {
    Dictionary_Release(&g_executable.current);
    g_executable.current = g_executable.first;
  }
  return true;
}

const char *Executable_GetPath() { return g_executable.path; }

// ---- Version strings ------------------------------------------------------------

bool Executable_LoadInfo(const char *path, Dictionary *dict) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(dict);
  // A bundle is a folder; its strings come from its Info.plist.
  if (MachOFile_IsBundle(path)) return MachOFile_ReadVersionInfo(path, dict);
  File *file = nullptr;
  if (!OpenShared(path, &file)) return false;
  Stream *stream = File_GetStream(file);
  // Each probe runs only if the earlier ones failed, so at most one flag is set. The version
  // readers take a path instead of this stream, so the file is closed before they are called.
  bool pe = IsPE(stream);
  bool elf = !pe && IsElf(stream);
  bool macho = !pe && !elf && IsMachO(stream);
  CloseShared(&file);
  if (pe) return PEFile_ReadVersionInfo(path, dict);
  if (elf) return ElfFile_ReadVersionInfo(path, dict);
  // A Mach-O file has strings only inside a bundle.
  if (macho) return MachOFile_ReadVersionInfo(path, dict);
  return false;
}

bool Executable_GetInfoValue(Dictionary *dict, const char *key, char *out, int32_t size) {
  KVT_CHECK_POINTER(dict);
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(out);
  // The output is emptied first, so a failed lookup leaves an empty string. With size 0 nothing is
  // written, and the result only tells whether the key exists.
  if (size > 0) out[0] = '\0';
  const char *text = nullptr;
  int32_t length = 0;
  if (!Dictionary_GetText(dict, key, &text, &length) || text == nullptr) return false;
  if (size > 0) String_Copy(out, text, size);
  return true;
}

bool Executable_GetVersionString(const char *path, const char *key, char *out, int32_t size) {
  KVT_CHECK_POINTER(key);
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  char canonical[EXECUTABLE_PATH_SIZE];
  if (path != nullptr && path[0] != '\0') {
    if (!CanonicalPath(path, canonical)) return false;
  } else {
    String_Copy(canonical, g_executable.path, sizeof(canonical));
  }
  // The dictionary in memory answers only when the canonical path equals the stored one byte for
  // byte. Executable_SetPath stores its argument as given, so a path set in another spelling
  // misses here and the file is read instead.
  if (g_executable.current != nullptr && strcmp(canonical, g_executable.path) == 0)
    return Executable_GetInfoValue(g_executable.current, key, out, size);
  // Other files are read afresh on every call.
  Dictionary *info = Dictionary_Create();
  bool found = Executable_LoadInfo(canonical, info) &&
               Executable_GetInfoValue(info, key, out, size);
  Dictionary_Release(&info);
  return found;
}

// This and the wrappers below differ only in the key. Executable_SetPath makes the own dictionary
// case-sensitive, so the spelling of the keys matters.
bool Executable_GetFileVersion(const char *path, char *out, int32_t size) {
  return Executable_GetVersionString(path, "FileVersion", out, size);
}
bool Executable_GetProductVersion(const char *path, char *out, int32_t size) {
  return Executable_GetVersionString(path, "ProductVersion", out, size);
}
bool Executable_GetCompanyName(const char *path, char *out, int32_t size) {
  return Executable_GetVersionString(path, "CompanyName", out, size);
}
bool Executable_GetProductName(const char *path, char *out, int32_t size) {
  return Executable_GetVersionString(path, "ProductName", out, size);
}
bool Executable_GetLegalCopyright(const char *path, char *out, int32_t size) {
  return Executable_GetVersionString(path, "LegalCopyright", out, size);
}
bool Executable_GetCommandLine(const char *path, char *out, int32_t size) {
  return Executable_GetVersionString(path, "CommandLine", out, size);
}

// ---- Formats and signatures ---------------------------------------------------------

bool Executable_IsExecutable(const char *path) {
  KVT_CHECK_POINTER(path);
  if (!File_Exists(path)) return false;
  // A xar package counts as executable here too, matching the formats Executable_VerifySignature
  // tells apart.
  return PEFile_IsPE(path) || MachOFile_IsMachO(path) || MachOFile_IsXar(path) ||
         ElfFile_IsElf(path);
}

// Reports only that a signature is present, without checking it; Executable_VerifySignature does
// that. Files that are neither PE nor Mach-O are searched for the appended marker.
bool Executable_HasSignature(const char *path) {
  KVT_CHECK_POINTER(path);
  File *file = nullptr;
  if (!OpenShared(path, &file)) return false;
  Stream *stream = File_GetStream(file);
  bool result = false;
  if (IsPE(stream))
    result = Stream_Seek(stream, 0, STREAM_SEEK_SET) && PEFile_HasCertificateStream(stream);
  else if (IsMachO(stream))
    result = Stream_Seek(stream, 0, STREAM_SEEK_SET) && MachOFile_StreamHasCertificate(stream);
  else
    result = Stream_Seek(stream, 0, STREAM_SEEK_SET) && AppendedSignature_HasMarker(stream);
  CloseShared(&file);
  return result;
}

int32_t Executable_GetSignatureState(CertStore *store, const char *path) {
  KVT_CHECK_POINTER(path);
  File *file = nullptr;
  // A file that cannot be opened, or a folder, gives the same state as an unsigned file.
  if (!OpenShared(path, &file)) return EXECUTABLE_SIGNATURE_NONE;
  Stream *stream = File_GetStream(file);
  int32_t state = EXECUTABLE_SIGNATURE_NONE;
  if (IsPE(stream) && Stream_Seek(stream, 0, STREAM_SEEK_SET))
    state = PEFile_GetSignatureState(store, stream);
  else if (IsMachO(stream) && Stream_Seek(stream, 0, STREAM_SEEK_SET))
    state = MachOFile_GetSignatureState(store, stream);
  else if (!IsMachO(stream) && Stream_Seek(stream, 0, STREAM_SEEK_SET))
    state = AppendedSignature_GetState(store, stream);
  CloseShared(&file);
  return state;
}

bool Executable_VerifySignature(CertStore *store, const char *path) {
  KVT_CHECK_POINTER(path);
  if (!File_Exists(path)) return false;
  if (PEFile_IsPE(path)) return PEFile_VerifySignature(store, path);
  if (MachOFile_IsMachO(path)) return MachOFile_VerifySignature(store, path);
  if (MachOFile_IsXar(path)) return MachOFile_VerifyPackage(store, path);
  // ELF files and every other file carry their signature appended, the way
  // kernel modules do; a file without one is not verified. A folder that is
  // no bundle has nothing to check.
  if (File_IsDirectory(path)) return false;
  return AppendedSignature_VerifyFile(store, path);
}

// ---- Data store -------------------------------------------------------------------

bool Executable_ParseDataStore(const uint8_t *block, int64_t available, char **buffer,
                               int32_t *length) {
  KVT_CHECK_POINTER(block);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(length);
  *buffer = nullptr;
  *length = 0;
  // The header holds the 5-byte magic, a version digit, the region size in KiB (2 bytes), the body
  // length (4 bytes), for version '3' the inflated length (4 bytes), and the CRC (4 bytes). That
  // makes 16 bytes, or 20 for version '3'. Each field's presence is checked before it is read.
  if (available < 5 || memcmp(block, kBlockMagic, 5) != 0) return false;
  if (available < 6) return false;
  uint8_t version = block[5];
  if (version != '1' && version != '2' && version != '3') return false;
  if (available < 8) return false;
  uint32_t limit_kib = Be16(block + 6);
  if (available < 12) return false;
  uint32_t body_length = Be32(block + 8);
  // The region is the space reserved for the body, and the body may fill only part of it. A limit
  // of 4 gives 4096 bytes, so a version '3' block needs at least 4116 available. The largest
  // limit, 65535, gives 67107840 bytes, so an accepted body length fits an int32_t.
  int64_t region = int64_t{limit_kib} * 1024;
  if (body_length > region) {
    KVT_LOG(LOG_DEBUG, 0, "Data store size greater than allowed (%d > %d)",
            static_cast<int32_t>(body_length), static_cast<int32_t>(limit_kib));
    return false;
  }
  int64_t at = 12;
  uint32_t uncompressed = 0;
  if (version == '3') {
    if (available < at + 4) return false;
    uncompressed = Be32(block + at);
    at += 4;
  }
  if (available < at + 4) return false;
  uint32_t stored_crc = Be32(block + at);
  static const uint8_t kZero[4] = {0, 0, 0, 0};
  // The checksum covers the header with its own CRC field counted as four zero bytes, then the
  // entire region including the unused part behind the body. A writer has to compute it the same
  // way, and changing the padding invalidates the block.
  uint32_t crc = Crc_Compute(0, block, at);
  crc = Crc_Compute(crc, kZero, 4);
  at += 4;
  // The whole body region must lie inside the area: nothing is read past it.
  if (available - at < region) return false;
  crc = Crc_Compute(crc, block + at, region);
  if (crc != stored_crc) {
    KVT_LOG(LOG_DEBUG, 0, "Data store crc hash invalid (0x%08x != 0x%08x)", stored_crc, crc);
    return false;
  }
  const uint8_t *body = block + at;
  // Versions '1' and '2' are copied as they stand, and so is a version '3' block whose inflated
  // length is 0: that value marks an uncompressed body.
  if (version != '3' || uncompressed == 0)
    return CopyOut(body, static_cast<int32_t>(body_length), buffer, length);
  // Bounds the output before InflateStore starts, which relies on this for its casts to 32-bit
  // sizes.
  if (uncompressed > static_cast<uint32_t>(EXECUTABLE_MAX_STORE)) return false;
  return InflateStore(body, body_length, uncompressed, buffer, length);
}

bool Executable_ReadDataStore(const char *path, char **buffer, int32_t *length) {
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(length);
  *buffer = nullptr;
  *length = 0;
  const char *target = ChoosePath(path);
  // The recursive call passes a non-empty image path, so it skips this branch and cannot recurse
  // again. Once an image is found its result is final, even when it holds no store.
  if (path == nullptr || path[0] == '\0') {
    char image[EXECUTABLE_PATH_SIZE];
    // A program started from a disk image carries its store in the image.
    if (Platform_GetDiskImage(g_executable.path, image, sizeof(image)) &&
        String_EndsWithIgnoreCase(image, ".dmg"))
      return Executable_ReadDataStore(image, buffer, length);
  }
  File *file = nullptr;
  if (!OpenShared(target, &file)) return false;
  Stream *stream = File_GetStream(file);
  int64_t offset = 0;
  int64_t size = 0;
  std::vector<uint8_t> area;
  bool have = FindDataArea(stream, &offset, &size) &&
              ReadArea(stream, offset, size, EXECUTABLE_MAX_STORE + 4096, &area);
  CloseShared(&file);
  if (!have) return false;

  const uint8_t *found = nullptr;
  const int64_t text_magic = sizeof(kTextMagic) - 1;
  // The text form is looked for first and wins if both are present. Its text ends at the first
  // NUL, at the end of the area or at EXECUTABLE_TEXT_STORE_MAX bytes, whichever comes first.
  if (Core_FindBytes(area.data(), size, kTextMagic, text_magic, &found)) {
    const uint8_t *text = found + text_magic;
    int64_t left = area.data() + size - text;
    int64_t most = std::min<int64_t>(left, EXECUTABLE_TEXT_STORE_MAX);
    const void *nul = memchr(text, '\0', static_cast<size_t>(most));
    int64_t count = nul != nullptr ? static_cast<const uint8_t *>(nul) - text : most;
    return CopyOut(text, static_cast<int32_t>(count), buffer, length);
  }
  // Only the first match is parsed; if that block is invalid, the search does not go on behind it.
  if (Core_FindBytes(area.data(), size, kBlockMagic, 5, &found))
    return Executable_ParseDataStore(found, area.data() + size - found, buffer, length);
  return false;
}

bool Executable_FreeDataStore(const char *path, char **buffer, int32_t *length) {
  (void)path;
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(length);
  // Accepts a null *buffer, and clears pointer and length, so it may follow a failed read or be
  // called twice.
  if (*buffer != nullptr) KVT_FREE(*buffer);
  *buffer = nullptr;
  *length = 0;
  return true;
}

// ---- Skin store -------------------------------------------------------------------

void Executable_ReorderPassword(uint8_t *material, int32_t length) {
  KVT_CHECK_POINTER(material);
  // Reverses the bytes in place: 1 2 3 4 5 becomes 5 4 3 2 1, with the middle byte left alone. A
  // length of 0 or 1 changes nothing.
  for (int32_t i = 0, j = length - 1; i < j; i++, j--) {
    uint8_t t = material[i];
    material[i] = material[j];
    material[j] = t;
  }
}

bool Executable_DecryptSkinStore(const uint8_t *data, int64_t available, uint8_t **buffer,
                                 int32_t *length) {
  KVT_CHECK_POINTER(data);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(length);
  *buffer = nullptr;
  *length = 0;
  int64_t at = 0;
  // Reads the next big-endian length and moves at past it. Since every step checks against
  // available - at before advancing, at never passes available and that difference never goes
  // negative.
  auto field = [&](uint32_t *value) {
    if (available - at < 4) return false;
    *value = Be32(data + at);
    at += 4;
    return true;
  };
  uint32_t iterations = 0;
  uint32_t salt_length = 0;
  uint32_t iv_length = 0;
  uint32_t cipher_length = 0;
  if (!field(&iterations) || !field(&salt_length) || salt_length > available - at) return false;
  const uint8_t *salt = data + at;
  at += salt_length;
  // The fields come in this order: iterations, salt length, salt, IV length, IV, cipher length,
  // password, ciphertext, tag. The IV must have 1 to 12 bytes.
  if (!field(&iv_length) || iv_length < 1 || iv_length > 12 || iv_length > available - at)
    return false;
  const uint8_t *iv = data + at;
  at += iv_length;
  if (!field(&cipher_length)) return false;
  // The password has no length field; its size follows from the iteration count. 1000 iterations
  // give 31 bytes, and fewer than 32 give 0, which is refused.
  uint32_t password_length = iterations / 32;
  if (password_length < 1 || password_length > available - at) return false;
  // Checked before the key derivation, whose running time grows with this count taken from the
  // file.
  if (iterations > static_cast<uint32_t>(EXECUTABLE_MAX_SKIN_ITERATIONS)) return false;
  if (salt_length > 0x7fffffffu) return false;
  std::vector<uint8_t> password(data + at, data + at + password_length);
  at += password_length;
  Executable_ReorderPassword(password.data(), static_cast<int32_t>(password_length));
  uint8_t key[32];
  bool derived = Hmac_Pbkdf2(password.data(), static_cast<int32_t>(password_length), salt,
                             static_cast<int32_t>(salt_length), static_cast<int32_t>(iterations),
                             key, sizeof(key));
  memset(password.data(), 0, password.size());
  if (!derived) return false;
  // The sum is formed in 64 bits, so a cipher length near the 32-bit maximum cannot wrap around
  // and pass.
  if (cipher_length > static_cast<uint32_t>(EXECUTABLE_MAX_SKIN_AREA) ||
      int64_t{cipher_length} + AES_GCM_TAG_SIZE > available - at) {
    memset(key, 0, sizeof(key));
    return false;
  }
  // The ciphertext is copied and then decrypted in place, so the caller's data stays unchanged.
  // The extra byte keeps a NUL behind the plaintext that *length does not count.
  uint8_t *plain = static_cast<uint8_t *>(KVT_ALLOC(int64_t{cipher_length} + 1, 0));
  if (cipher_length > 0) memcpy(plain, data + at, cipher_length);
  plain[cipher_length] = '\0';
  uint8_t tag[AES_GCM_TAG_SIZE];
  memcpy(tag, data + at + cipher_length, sizeof(tag));
  Aes *aes = Aes_Create();
  // The steps depend on each other and stop at the first failure. The block is then freed, so the
  // caller never receives partly processed or unauthenticated bytes.
  bool ok = Aes_SetMode(aes, 2) &&
            Aes_SetDecryptKey(aes, key, sizeof(key), iv, static_cast<int32_t>(iv_length)) &&
            Aes_DecryptFinal(aes, plain, static_cast<int32_t>(cipher_length), tag, sizeof(tag));
  Aes_Delete(&aes);
  memset(key, 0, sizeof(key));
  if (!ok) {
    KVT_FREE(plain);
    return false;
  }
  *buffer = plain;
  *length = static_cast<int32_t>(cipher_length);
  return true;
}

bool Executable_ReadSkinStore(const char *path, uint8_t **buffer, int32_t *length) {
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(length);
  *buffer = nullptr;
  *length = 0;
  File *file = nullptr;
  if (!OpenShared(ChoosePath(path), &file)) return false;
  Stream *stream = File_GetStream(file);
  int64_t offset = 0;
  int64_t size = 0;
  std::vector<uint8_t> area;
  // An area shorter than the magic cannot hold a store and is not read. Unlike
  // Executable_ReadDataStore, this function does not turn to a disk image when no path is given.
  bool have = FindSkinArea(stream, &offset, &size) && size >= kSkinMagicLength &&
              ReadArea(stream, offset, size, EXECUTABLE_MAX_SKIN_AREA, &area);
  CloseShared(&file);
  if (!have) return false;
  const uint8_t *found = nullptr;
  if (!Core_FindBytes(area.data(), size, kSkinMagic, kSkinMagicLength, &found)) return false;
  const uint8_t *store = found + kSkinMagicLength;
  return Executable_DecryptSkinStore(store, area.data() + size - store, buffer, length);
}

bool Executable_FreeSkinStore(const char *path, uint8_t **buffer, int32_t *length) {
  (void)path;
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(length);
  if (*buffer != nullptr) KVT_FREE(*buffer);
  *buffer = nullptr;
  *length = 0;
  return true;
}

// ---- Macro names -------------------------------------------------------------------

bool Executable_MacroValue(const char *name, const char *argument, char *out, int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  static const char *const kVersionNames[] = {"FileVersion", "ProductVersion", "CompanyName",
                                              "ProductName"};
  for (const char *key : kVersionNames) {
    if (String_EqualsIgnoreCase(name, key)) {
      // Passes the table's spelling, not the caller's, so "fileversion" still finds its key in the
      // case-sensitive own dictionary.
      Executable_GetVersionString(argument, key, out, size);
      return true;
    }
  }
  if (String_StartsWithIgnoreCase(name, "Copyright")) {
    Executable_GetVersionString(argument, "LegalCopyright", out, size);
    return true;
  }
  if (String_EqualsIgnoreCase(name, "DataStore") || String_EqualsIgnoreCase(name, "FileDataStore")) {
    char *store = nullptr;
    int32_t length = 0;
    // Copied as a C string, so a store with a NUL inside appears only up to that NUL. The free
    // below also runs after a failed read, when store is still null.
    if (Executable_ReadDataStore(argument, &store, &length) && size > 0)
      String_Copy(out, store, size);
    Executable_FreeDataStore(argument, &store, &length);
    return true;
  }
  return false;
}
