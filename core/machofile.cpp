/*
 * Recognises Mach-O executables, XAR packages, DMG images and macOS bundles, and checks the
 * signatures of the first two. The stream position on entry is the base that offsets are measured
 * from, so a caller must place the stream first; many functions seek back to it before they
 * return. A Mach-O check goes from the header through the load commands to the signature
 * super-blob, then hashes the code pages and gives the code directory's digest to the CMS check. A
 * package check goes from the header to the inflated TOC, its checksum, its signature element and
 * finally the archived data of the listed files. Lengths read from the input are tested against
 * the file or a fixed cap before memory is reserved for them.
 */
#include "core/machofile.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/cryptasymmetric.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/linux/platform.h"
#include "core/md5.h"
#include "core/pkcs7.h"
#include "core/plist.h"
#include "core/str.h"
#include "core/stream.h"
#include "core/x509.h"
#include "core/x509chain.h"
#include "core/xml.h"

static const char kModule[] = "core/machofile";

namespace {

// Put together byte by byte, so p needs no alignment and the host's byte order does not matter:
// the bytes 01 02 00 00 give 513.
uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint32_t Be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
uint16_t Be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint64_t Be64(const uint8_t *p) { return (uint64_t{Be32(p)} << 32) | Be32(p + 4); }

// Every read must deliver its full length.
bool ReadFull(Stream *stream, void *buffer, int64_t length) {
  uint8_t *out = static_cast<uint8_t *>(buffer);
  int64_t done = 0;
  while (done < length) {
    int64_t left = length - done;
    // Stream_Read takes a 32-bit count, so a longer read is split into pieces of at most 1 GiB.
    int32_t chunk = left > (1 << 30) ? (1 << 30) : static_cast<int32_t>(left);
    int32_t got = 0;
    // A read of zero bytes counts as failure; without that test the loop would spin forever at the
    // end of the stream. After a failure the buffer may be partly filled.
    if (!Stream_Read(stream, out + done, chunk, &got) || got <= 0) return false;
    done += got;
  }
  return true;
}

bool SeekTo(Stream *stream, int64_t base, int64_t offset) {
  // The sum is tested by subtraction before it is formed, because signed overflow is undefined and
  // offsets here can come straight from the input.
  if (offset < 0 || base < 0 || offset > INT64_MAX - base) return false;
  return Stream_Seek(stream, base + offset, STREAM_SEEK_SET);
}

// The number of bytes from base to the end of the stream.
bool SizeFrom(Stream *stream, int64_t base, int64_t *size) {
  int64_t total = 0;
  if (!Stream_GetSize(stream, &total) || total < base) return false;
  *size = total - base;
  return true;
}

// [offset, offset + length) lies inside [0, limit).
bool Inside(int64_t offset, int64_t length, int64_t limit) {
  // Compares with what is left after offset instead of adding, so large values cannot overflow.
  // With limit 100, offset 90 takes a length of 10 but not 11, and offset 100 takes only length 0.
  return offset >= 0 && length >= 0 && offset <= limit && length <= limit - offset;
}

// On success the caller owns *file and must delete it; when the open fails it is deleted here. An
// empty path or a directory is refused before a File is created.
bool OpenShared(const char *path, File **file, bool retries) {
  if (path == nullptr || path[0] == '\0' || File_IsDirectory(path)) return false;
  *file = File_Create();
  // Only MachOFile_IsMachO asks for this, a plain type probe; the signature and package checks
  // keep the File's own retry setting.
  if (!retries) File_SetRetries(*file, 1);
  if (File_Open(*file, path, FILE_MODE_SHARED_READ | FILE_MODE_QUIET_MISSING)) return true;
  File_Delete(file);
  return false;
}

// Runs test on the opened file; false when it does not open.
template <typename Test>
bool WithFile(const char *path, bool retries, Test test) {
  // The File is deleted as soon as test returns, so test must not keep the stream or anything that
  // reads from it.
  File *file = nullptr;
  if (!OpenShared(path, &file, retries)) return false;
  bool result = test(File_GetStream(file));
  File_Delete(&file);
  return result;
}

// Reads a thin header at the stream's position.
int32_t ReadThin(Stream *stream, MachOHeader32 *header32, MachOHeader64 *header64) {
  uint8_t raw[MACHOFILE_HEADER64_SIZE];
  int64_t at = 0;
  // Only the magic is read at first, because the 32-bit header is shorter than the 64-bit one:
  // asking for the longer size at once would refuse a file that ends right after a 32-bit header.
  // The stream then goes back and the whole header is read in one go.
  if (!Stream_Tell(stream, &at) || !ReadFull(stream, raw, 4)) return MACHOFILE_NONE;
  uint32_t magic = Le32(raw);
  int32_t kind = magic == MACHOFILE_MAGIC32   ? MACHOFILE_THIN32
                 : magic == MACHOFILE_MAGIC64 ? MACHOFILE_THIN64
                                              : MACHOFILE_NONE;
  int32_t size = kind == MACHOFILE_THIN32 ? MACHOFILE_HEADER32_SIZE : MACHOFILE_HEADER64_SIZE;
  if (kind == MACHOFILE_NONE || !Stream_Seek(stream, at, STREAM_SEEK_SET) ||
      !ReadFull(stream, raw, size))
    return MACHOFILE_NONE;
  uint32_t fields[8] = {};
  for (int32_t i = 0; i < size / 4; i++) fields[i] = Le32(raw + 4 * i);
  // Only the structure that matches the kind is filled and the other stays as the caller left it,
  // so callers must choose by the returned kind. Either pointer may be null.
  if (kind == MACHOFILE_THIN32 && header32 != nullptr)
    *header32 = MachOHeader32{fields[0], fields[1], fields[2], fields[3],
                              fields[4], fields[5], fields[6]};
  if (kind == MACHOFILE_THIN64 && header64 != nullptr)
    *header64 = MachOHeader64{fields[0], fields[1], fields[2], fields[3],
                              fields[4], fields[5], fields[6], fields[7]};
  return kind;
}

// The super-blob of the code signature: its offset from the base and its
// length, checked to lie inside the command's data and the file.
bool FindSuperBlob(Stream *stream, int64_t base, int64_t *blob, uint32_t *length,
                   uint32_t *count, int64_t *slice) {
  int64_t slice_offset = 0;
  int64_t data_offset = 0;
  uint32_t data_size = 0;
  int64_t file_size = 0;
  // The load command search takes the stream's position as its base, hence the seek first. It
  // returns data_offset with the slice offset already added, so the offset can be compared with
  // the size counted from the base.
  if (!Stream_Seek(stream, base, STREAM_SEEK_SET) ||
      !MachOFile_FindLoadCommand(stream, MACHOFILE_LC_CODE_SIGNATURE, &slice_offset,
                                 &data_offset, &data_size) ||
      !SizeFrom(stream, base, &file_size) || !Inside(data_offset, data_size, file_size))
    return false;
  uint8_t header[12];
  if (!SeekTo(stream, base, data_offset) || !ReadFull(stream, header, sizeof(header)) ||
      Be32(header) != MACHOFILE_SUPERBLOB_MAGIC)
    return false;
  *length = Be32(header + 4);
  *count = Be32(header + 8);
  // The index must fit the blob, and the blob the command's data.
  if (*length < 12 || *length > data_size || *count > (*length - 12) / 8) return false;
  *blob = data_offset;
  if (slice != nullptr) *slice = slice_offset;
  return true;
}

// Index entry i of the super-blob at blob: its type and the offset and length
// of the blob it names (its 8-byte header read into header), inside the
// super-blob.
bool ReadIndexEntry(Stream *stream, int64_t base, int64_t blob, uint32_t blob_length,
                    uint32_t i, uint32_t *type, uint32_t *offset, uint8_t header[8]) {
  uint8_t entry[8];
  // The index begins after the 12-byte super-blob header and has 8 bytes per entry, so entry 2
  // lies at blob + 28. FindSuperBlob has already limited the count: a blob of 28 bytes may claim
  // (28 - 12) / 8 = 2 entries.
  if (!SeekTo(stream, base, blob + 12 + 8 * int64_t{i}) || !ReadFull(stream, entry, 8))
    return false;
  *type = Be32(entry);
  *offset = Be32(entry + 4);
  // The order matters: offset is known not to exceed blob_length before the unsigned subtraction,
  // which would otherwise wrap to a huge value.
  if (*offset < 12 || *offset > blob_length || blob_length - *offset < 8) return false;
  // On success the stream stands right behind the 8-byte header. MachOFile_VerifyCodeDirectory
  // relies on that and reads the rest of the blob without another seek.
  if (!SeekTo(stream, base, blob + *offset) || !ReadFull(stream, header, 8)) return false;
  uint32_t length = Be32(header + 4);
  return length >= 8 && length <= blob_length - *offset;
}

// The signature blob's CMS data: its offset from the base and size.
bool FindCertificate(Stream *stream, int64_t base, int64_t *offset, uint32_t *size) {
  int64_t blob = 0;
  uint32_t length = 0;
  uint32_t count = 0;
  if (!FindSuperBlob(stream, base, &blob, &length, &count, nullptr)) return false;
  for (uint32_t i = 0; i < count; i++) {
    uint32_t type = 0;
    uint32_t at = 0;
    uint8_t header[8];
    // One malformed entry ends the search with failure, even if a signature slot would follow it.
    if (!ReadIndexEntry(stream, base, blob, length, i, &type, &at, header)) return false;
    if (type != MACHOFILE_SLOT_SIGNATURE) continue;
    // The first signature slot decides: a wrong magic there is a failure, not a reason to look
    // further. Taking 8 off the blob's length cannot wrap, since ReadIndexEntry refuses lengths
    // below 8, but it can leave a size of 0, which callers test for.
    if (Be32(header) != MACHOFILE_SIGNATURE_BLOB_MAGIC) return false;
    *offset = blob + at + 8;
    *size = Be32(header + 4) - 8;
    return true;
  }
  return false;
}

// The size of the CMS data; with a buffer (of at least that size) also its
// bytes. Leaves the stream at the base.
bool GetCertificate(Stream *stream, uint8_t *buffer, int32_t *size) {
  // Meant to be called twice, as MachOFile_VerifyStream does: with a null buffer to learn the
  // size, then with a buffer, when *size must hold its capacity on entry. *size is changed only on
  // success.
  int64_t base = 0;
  if (!Stream_Tell(stream, &base)) return false;
  int64_t offset = 0;
  uint32_t length = 0;
  bool ok = FindCertificate(stream, base, &offset, &length) &&
            length <= static_cast<uint32_t>(MACHOFILE_MAX_READ);
  if (ok && buffer != nullptr)
    ok = length <= static_cast<uint32_t>(*size) && SeekTo(stream, base, offset) &&
         ReadFull(stream, buffer, length);
  if (ok) *size = static_cast<int32_t>(length);
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  return ok;
}

// The hash record of a code directory's hash type.
const HashInterface *CodeHash(uint8_t type) {
  // Other types give null, which MachOFile_VerifyCodePages treats as a failed check. The numbering
  // is not that of MachOFile_XarChecksumName, where 2 means MD5.
  if (type == 1) return Hash_GetInterfaceByName("SHA1");
  if (type == 2) return Hash_GetInterfaceByName("SHA256");
  return nullptr;
}

// Feeds length bytes from the stream's position to hash in chunks.
bool HashStream(Stream *stream, Hash *hash, int64_t length) {
  // One fixed buffer serves inputs of every length, so a large archived file is not loaded whole.
  // A length of zero feeds nothing and succeeds; a stream that ends early fails.
  uint8_t chunk[MACHOFILE_HASH_CHUNK];
  while (length > 0) {
    int32_t step = static_cast<int32_t>(std::min<int64_t>(length, sizeof(chunk)));
    if (!ReadFull(stream, chunk, step) || !Hash_Update(hash, chunk, step, nullptr)) return false;
    length -= step;
  }
  return true;
}

// ---- XAR -------------------------------------------------------------------------

struct XarHeader {
  // Where the compressed TOC starts. It may exceed the fixed part that ReadXarHeader reads, so the
  // TOC is found with this value and not with the position after reading.
  uint16_t header_size;
  uint16_t version;
  uint64_t toc_compressed;
  uint64_t toc_uncompressed;
  uint32_t algorithm;
};

// The fields are big-endian. The stream is left behind the fixed part, whether or not the header
// is accepted, so callers seek before they go on.
bool ReadXarHeader(Stream *stream, XarHeader *header) {
  uint8_t raw[MACHOFILE_XAR_HEADER_SIZE];
  if (!ReadFull(stream, raw, sizeof(raw)) || Be32(raw) != MACHOFILE_XAR_MAGIC) return false;
  *header = XarHeader{Be16(raw + 4), Be16(raw + 6), Be64(raw + 8), Be64(raw + 16), Be32(raw + 24)};
  return header->header_size >= MACHOFILE_XAR_HEADER_SIZE && header->version >= 1;
}

// Inflates the TOC (the gzip or zlib header is detected) into a buffer that
// grows with what inflate produces, never to the length the header merely
// claims: a few hundred bytes claiming megabytes must cost no more than they
// hold. A TOC that inflates to any other length than the claimed one fails.
bool InflateToc(const std::vector<uint8_t> &compressed, size_t claimed, std::vector<uint8_t> *toc) {
  z_stream zs;
  memset(&zs, 0, sizeof(zs));
  // 47 is 32 + 15: zlib detects a gzip or zlib header by itself and uses its largest window, 32
  // KiB.
  if (inflateInit2(&zs, 47) != Z_OK) return false;
  zs.next_in = const_cast<Bytef *>(compressed.data());
  zs.avail_in = static_cast<uInt>(compressed.size());
  toc->clear();
  int result = Z_OK;
  // One byte of room past the claim shows a TOC that runs longer.
  while (result == Z_OK && toc->size() <= claimed) {
    size_t done = toc->size();
    // The loop condition keeps done at or below claimed, so step is at least 1 and inflate gets
    // some room on every pass.
    size_t step = std::min<size_t>(MACHOFILE_TOC_CHUNK, claimed + 1 - done);
    toc->resize(done + step);
    zs.next_out = toc->data() + done;
    zs.avail_out = static_cast<uInt>(step);
    result = inflate(&zs, Z_SYNC_FLUSH);
    // Cuts the buffer back to the bytes inflate really produced, so that toc->size() is a true
    // count for the loop and for the final comparison.
    toc->resize(done + step - zs.avail_out);
    // Room left over: the input is used up or the stream has ended.
    if (zs.avail_out != 0) break;
  }
  int ended = inflateEnd(&zs);
  // With a claim of 100 bytes the first pass offers 101. Output of 99 or 101 bytes leaves a size
  // other than 100 and fails; exactly 100 passes.
  return (result == Z_OK || result == Z_STREAM_END) && ended == Z_OK && toc->size() == claimed;
}

// A TOC element (a container) by name.
Dictionary *Element(Dictionary *level, const char *name) {
  // A null level is accepted, so lookups can be nested without a test between them. The element
  // still belongs to its document: callers do not release it, and must not use it once the
  // document is released.
  Dictionary *child = nullptr;
  if (level == nullptr || !Dictionary_GetDictionary(level, name, &child)) return nullptr;
  return child;
}

// Reads size bytes at heap + offset, inside the file.
bool ReadHeapBytes(Stream *stream, int64_t base, int64_t heap, int64_t file_size,
                   int64_t offset, int64_t size, std::vector<uint8_t> *out) {
  // The sum heap + offset is tested for overflow before Inside uses it, and Inside runs before the
  // resize, so a false size cannot reserve more memory than the file has bytes.
  if (offset < 0 || offset > INT64_MAX - heap || !Inside(heap + offset, size, file_size))
    return false;
  out->resize(static_cast<size_t>(size));
  return size == 0 || (SeekTo(stream, base, heap + offset) && ReadFull(stream, out->data(), size));
}

// The signature element's certificates as a chain, each item's text one
// PEM certificate. False when there are none or one does not load.
bool LoadSignatureChain(Dictionary *signature, X509Chain *chain) {
  // On failure the chain may already hold the certificates added before the bad one; the caller
  // releases the chain whatever the result.
  Dictionary *data = nullptr;
  if (!Dictionary_GetChildPath(signature, "KeyInfo.X509Data", &data) || data == nullptr)
    return false;
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(data, &item); more && item != nullptr;
       more = Dictionary_ItemGetNext(data, item, &item)) {
    const char *text = nullptr;
    int32_t length = 0;
    if (!Dictionary_ItemGetText(data, item, &text, &length) || text == nullptr || length == 0)
      return false;
    X509 *cert = X509_Create();
    if (!X509_ParsePem(cert, text, length)) {
      // Only a certificate that did not load is released here. One that has been added is left to
      // the chain.
      X509_Release(&cert);
      return false;
    }
    X509Chain_Add(chain, &cert);
  }
  return chain->count > 0;
}

// The signature over the stored TOC checksum. An "x-signature" is a CMS
// SignedData over the checksum bytes; a "signature" is a plain signature of
// the checksum as a digest by the first listed certificate, which must
// chain to the store as well: a key that a package brings along proves
// nothing by itself. A malformed element makes the package invalid; a
// signature that does not hold leaves it "not verified".
int32_t CheckSignatureElement(CertStore *store, Stream *stream, int64_t base, int64_t heap,
                              int64_t file_size, Dictionary *signature, bool is_cms,
                              const std::vector<uint8_t> &checksum, bool weak_checksum) {
  int64_t offset = 0;
  int64_t size = 0;
  std::vector<uint8_t> bytes;
  // An element without a usable offset and size, or whose bytes lie outside the file, is malformed
  // and so makes the package invalid, not merely unverified.
  if (!MachOFile_GetOffsetSize(signature, &offset, &size) || size <= 0 ||
      size > MACHOFILE_MAX_READ ||
      !ReadHeapBytes(stream, base, heap, file_size, offset, size, &bytes))
    return MACHOFILE_PACKAGE_INVALID;
  X509Chain *chain = X509Chain_Create();
  int32_t state = MACHOFILE_PACKAGE_INVALID;
  // The certificate list must load for a CMS signature too, although only the plain signature
  // takes its key from the list.
  if (LoadSignatureChain(signature, chain)) {
    bool verified = false;
    const int32_t length = static_cast<int32_t>(bytes.size());
    const int32_t checksum_length = static_cast<int32_t>(checksum.size());
    X509 *first = nullptr;
    // An MD5 checksum can be matched by other TOCs: nothing signed over it counts.
    if (weak_checksum || store == nullptr) {
      verified = false;
    } else if (is_cms) {
      PKCS7 *pkcs = Pkcs7_Create();
      // Checked against the checksum as stored in the heap. CheckPackage calls this only after
      // comparing those bytes with its own digest of the TOC, which is what ties the signature to
      // the TOC.
      verified = Pkcs7_Parse(pkcs, bytes.data(), length) &&
                 Pkcs7_VerifyContent(pkcs, store, checksum.data(), checksum_length);
      Pkcs7_Release(&pkcs);
    } else if (X509Chain_GetFirst(chain, &first)) {
      // Both halves are needed: the first shows that the listed certificate's key signed the
      // checksum, the second that this certificate leads to the store.
      verified = X509_VerifySignature(first, checksum.data(), checksum_length, bytes.data(), length,
                                      CRYPT_VERIFY_DIGEST_INFO, false) &&
                 X509Chain_VerifyCertificate(chain, first, store);
    }
    state = verified ? MACHOFILE_PACKAGE_VERIFIED : MACHOFILE_PACKAGE_NOT_VERIFIED;
  }
  X509Chain_Release(&chain);
  return state;
}

// Declared ahead because CheckPackage starts the walk, while its definition needs the helpers
// below. The walk only sets *weak to true and does not clear it, so the caller has to start it at
// false.
bool VerifyTocLevel(Stream *stream, Dictionary *level, int64_t base, int64_t heap,
                    const char *parent, bool *weak);

// The state starts as invalid, becomes unsigned once the TOC is parsed, and is settled by the
// signature element if there is one. Each later step first tests for invalid, so a failure is not
// overwritten by a later success.
int32_t CheckPackage(CertStore *store, Stream *stream) {
  int64_t base = 0;
  int64_t file_size = 0;
  XarHeader header{};
  if (!Stream_Tell(stream, &base) || !SizeFrom(stream, base, &file_size) ||
      !ReadXarHeader(stream, &header))
    return MACHOFILE_PACKAGE_INVALID;
  // The TOC lengths are handed on as signed 32-bit lengths; larger ones are
  // refused with every length that does not fit the file.
  if (header.toc_compressed == 0 || header.toc_uncompressed == 0 ||
      header.toc_compressed > static_cast<uint64_t>(MACHOFILE_MAX_READ) ||
      header.toc_uncompressed > static_cast<uint64_t>(MACHOFILE_MAX_READ))
    return MACHOFILE_PACKAGE_INVALID;
  // Offsets in the TOC count from the heap, which follows the compressed TOC. With a 28-byte
  // header and 1000 compressed bytes the heap starts at 1028, and an entry with offset 20 is read
  // at base + 1048.
  int64_t heap = int64_t{header.header_size} + static_cast<int64_t>(header.toc_compressed);
  if (heap > file_size) return MACHOFILE_PACKAGE_INVALID;
  // Reserved only after the heap start was found to lie within the file, so the claimed compressed
  // length is backed by real bytes.
  std::vector<uint8_t> compressed(static_cast<size_t>(header.toc_compressed));
  std::vector<uint8_t> inflated;
  if (!SeekTo(stream, base, header.header_size) ||
      !ReadFull(stream, compressed.data(), static_cast<int64_t>(compressed.size())) ||
      !InflateToc(compressed, static_cast<size_t>(header.toc_uncompressed), &inflated))
    return MACHOFILE_PACKAGE_INVALID;

  Dictionary *document = Dictionary_Create();
  XML *xml = Xml_Create();
  Xml_SetDictionary(xml, document);
  bool parsed = Xml_ReadBuffer(xml, inflated.data(), static_cast<int32_t>(inflated.size()));
  // The parser can go as soon as the buffer is read, but the document must stay until the end:
  // toc, checksum, signature and the texts taken from them all lie inside it.
  Xml_Release(&xml);
  Dictionary *toc = nullptr;
  int32_t state = MACHOFILE_PACKAGE_INVALID;
  if (parsed && Dictionary_GetChildPath(document, "xar.toc", &toc) && toc != nullptr) {
    state = MACHOFILE_PACKAGE_UNSIGNED;
    // The TOC checksum: its algorithm as the header names it.
    Dictionary *checksum = Element(toc, "checksum");
    const char *style = nullptr;
    const HashInterface *interface = nullptr;
    if (checksum != nullptr && Dictionary_GetString(checksum, "-style", &style) &&
        style != nullptr)
      interface = Hash_GetInterfaceByName(style);
    const char *expected = MachOFile_XarChecksumName(static_cast<int32_t>(header.algorithm));
    // A null interface is tested first, because style may still be null in that case and must not
    // reach the comparison.
    if (interface == nullptr || !String_EqualsIgnoreCase(style, expected)) {
      KVT_LOG(LOG_ERROR, 0, "PKG file checksum type mismatch");
      state = MACHOFILE_PACKAGE_INVALID;
    }
    int64_t offset = 0;
    int64_t size = 0;
    std::vector<uint8_t> stored;
    if (state != MACHOFILE_PACKAGE_INVALID &&
        (!MachOFile_GetOffsetSize(checksum, &offset, &size) || size < 1 || size > HASH_MAXSIZE ||
         !ReadHeapBytes(stream, base, heap, file_size, offset, size, &stored)))
      state = MACHOFILE_PACKAGE_INVALID;
    uint8_t digest[HASH_MAXSIZE] = {};
    if (state != MACHOFILE_PACKAGE_INVALID) {
      // The digest covers the compressed TOC bytes as they stand in the file, not the inflated
      // text. The stored size must equal the digest size before memcmp runs; otherwise a stored
      // checksum of one byte would match any digest that starts with it.
      bool same = Hash_Compute(interface, compressed.data(), static_cast<int32_t>(compressed.size()),
                               digest, sizeof(digest)) &&
                  size == interface->DigestSize && memcmp(digest, stored.data(), stored.size()) == 0;
      if (!same) {
        KVT_LOG(LOG_ERROR, 0, "PKG file checksum verification failed");
        state = MACHOFILE_PACKAGE_INVALID;
      }
    }
    Dictionary *signature = Element(toc, "x-signature");
    const bool is_cms = signature != nullptr;
    // The CMS form wins when both elements exist; the plain one is then not looked at.
    if (signature == nullptr) signature = Element(toc, "signature");
    if (state != MACHOFILE_PACKAGE_INVALID && signature != nullptr) {
      state = CheckSignatureElement(store, stream, base, heap, file_size, signature, is_cms, stored,
                                    interface == &Md5_Interface);
    }
    // The file walk measures from the base, where it finds the stream. A
    // file checked only by MD5 could be swapped for a colliding one, so a
    // signature does not vouch for it.
    bool weak = false;
    // The walk also runs for unsigned and unverified packages, so a file that does not match its
    // hash makes any package invalid.
    if (state != MACHOFILE_PACKAGE_INVALID &&
        (!Stream_Seek(stream, base, STREAM_SEEK_SET) ||
         !VerifyTocLevel(stream, toc, base, heap, ".", &weak)))
      state = MACHOFILE_PACKAGE_INVALID;
    // MD5 among the file hashes lowers only a verified result; an unsigned package stays unsigned.
    if (state == MACHOFILE_PACKAGE_VERIFIED && weak) state = MACHOFILE_PACKAGE_NOT_VERIFIED;
  }
  Dictionary_Release(&document);
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  return state;
}

// Stricter than "not invalid": an intact package without a signature gives false as well.
bool VerifyData(CertStore *store, Stream *stream) {
  return CheckPackage(store, stream) == MACHOFILE_PACKAGE_VERIFIED;
}

// The text of a TOC element's child by key (not a path: attribute keys
// begin with "-", which a path would read as a position).
bool ChildText(Dictionary *element, const char *key, const char **text) {
  *text = nullptr;
  int32_t length = 0;
  return element != nullptr && Dictionary_GetText(element, key, text, &length) &&
         *text != nullptr;
}

bool ChildInt64(Dictionary *element, const char *name, int64_t *value) {
  const char *text = nullptr;
  // Empty text counts as missing, so it does not pass as a number. *value is left alone when this
  // fails.
  if (!ChildText(element, name, &text) || text[0] == '\0') return false;
  *value = Dictionary_TextToInt64(text);
  return true;
}

// Checks one file's archived data.
bool VerifyFileData(Stream *stream, Dictionary *data, int64_t base, int64_t heap,
                    const char *path, bool *weak) {
  int64_t offset = 0;
  int64_t size = 0;
  int64_t length = 0;
  const char *expected = nullptr;
  const char *style = nullptr;
  // A data element that lacks a field cannot be checked; letting it pass
  // would let unchecked bytes into an installation, so it fails the package.
  if (!ChildInt64(data, "offset", &offset) || !ChildInt64(data, "size", &size) ||
      !ChildInt64(data, "length", &length) ||
      !ChildText(Element(data, "archived-checksum"), "#text", &expected) ||
      !ChildText(Element(data, "archived-checksum"), "-style", &style))
    return false;
  const HashInterface *interface = Hash_GetInterfaceByName(style);
  // The end of the range is not compared with the file size here: when the data runs past the end,
  // HashStream fails on the short read and the file is refused.
  if (interface == nullptr || offset < 0 || length < 0 || offset > INT64_MAX - heap) return false;
  // Noted before hashing, and passed up through all levels of the walk, so one such file marks the
  // whole package.
  if (interface == &Md5_Interface) *weak = true;
  Hash *hash = Hash_Create();
  // Two hex digits per digest byte and the terminator: a 32-byte SHA-256 digest takes 65
  // characters.
  char computed[2 * HASH_MAXSIZE + 1] = "";
  // Hashes length bytes, the data in its archived form, without unpacking it. The size field only
  // has to be present; it plays no part in the check.
  bool read = Hash_SetInterface(hash, interface) && SeekTo(stream, base, heap + offset) &&
              HashStream(stream, hash, length) && Hash_FinalHex(hash, computed, sizeof(computed));
  Hash_Release(&hash);
  if (!read) return false;
  // Hex digits may be written in either case, so case must not decide the match.
  if (!String_EqualsIgnoreCase(computed, expected)) {
    KVT_LOG(LOG_ERROR, 0, "PKG file does not match expected hash [%s] (%s != %s)", path, expected,
            computed);
    return false;
  }
  return true;
}

bool VerifyTocLevel(Stream *stream, Dictionary *level, int64_t base, int64_t heap,
                    const char *parent, bool *weak) {
  // File elements nest, so each one is checked for its own data and then walked as a level of its
  // own. The first mismatch ends the whole walk.
  DictionaryItem *item = nullptr;
  for (bool more = Dictionary_GetFirstItem(level, &item); more && item != nullptr;
       more = Dictionary_ItemGetNext(level, item, &item)) {
    const char *key = nullptr;
    Dictionary *element = nullptr;
    if (!Dictionary_ItemGetKey(level, item, &key) || key == nullptr ||
        !String_EqualsIgnoreCase(key, "file") || !Dictionary_ItemIsContainer(level, item) ||
        !Dictionary_ItemGetChild(level, item, &element) || element == nullptr)
      continue;
    const char *name = nullptr;
    if (!Dictionary_GetString(element, "name", &name) || name == nullptr) name = "";
    // The path text only names the file in messages.
    char path[MACHOFILE_PATH_SIZE];
    String_Copy(path, parent, sizeof(path));
    String_Append(path, "/", sizeof(path));
    String_Append(path, name, sizeof(path));
    // An element without data, such as a directory, is fine. One whose data key exists but is no
    // container fails, because Element then returns null.
    if (Dictionary_HasKey(element, "data")) {
      Dictionary *data = Element(element, "data");
      if (data == nullptr || !VerifyFileData(stream, data, base, heap, path, weak)) return false;
    }
    if (!VerifyTocLevel(stream, element, base, heap, path, weak)) return false;
  }
  return true;
}

bool IsDirectoryPath(const char *path) { return path[0] != '\0' && File_IsDirectory(path); }

} // namespace

// ---- Mach-O -------------------------------------------------------------------------

int32_t MachOFile_ReadHeader(Stream *stream, int64_t *slice_offset, MachOHeader32 *header32,
                             MachOHeader64 *header64) {
  // Accepts a thin file or a fat one and returns the kind of the thin header finally read.
  // *slice_offset is written only for a fat file, so callers that need it for thin files start it
  // at 0. The stream is not put back.
  KVT_CHECK_POINTER(stream);
  int64_t base = 0;
  uint8_t raw[8];
  if (!Stream_Tell(stream, &base) || !ReadFull(stream, raw, 4) ||
      !Stream_Seek(stream, base, STREAM_SEEK_SET))
    return MACHOFILE_NONE;
  uint32_t magic = Le32(raw);
  if (magic == MACHOFILE_MAGIC32 || magic == MACHOFILE_MAGIC64)
    return ReadThin(stream, header32, header64);
  // Fat: "CA FE BA BE" as stored gives big-endian fields; the reverse order
  // little-endian ones.
  bool big = Be32(raw) == MACHOFILE_FAT_MAGIC;
  if (!big && magic != MACHOFILE_FAT_MAGIC) return MACHOFILE_NONE;
  auto field = [big](const uint8_t *p) { return big ? Be32(p) : Le32(p); };
  // Reads the fat magic again together with the count, as the stream was set back to the base
  // above.
  if (!ReadFull(stream, raw, 8)) return MACHOFILE_NONE;
  uint32_t count = field(raw + 4);
  if (count == 0 || count > static_cast<uint32_t>(MACHOFILE_MAX_FAT_ARCHS)) return MACHOFILE_NONE;
  int32_t bits = 64;
  // When the bitness cannot be read, the 64-bit slice is preferred.
  if (!Platform_GetSystemBitness(&bits)) bits = 64;
  uint32_t wanted = bits == 32 ? MACHOFILE_CPU_X86 : MACHOFILE_CPU_X86_64;
  // The first slice for the wanted processor wins, else the first slice of all. With x86 at 4096
  // and x86-64 at 20480, a 64-bit system gets 20480; if neither listed processor is the wanted
  // one, the result is 4096.
  int64_t chosen = -1;
  int64_t first = -1;
  for (uint32_t i = 0; i < count; i++) {
    uint8_t entry[20];
    if (!ReadFull(stream, entry, sizeof(entry))) return MACHOFILE_NONE;
    int64_t offset = field(entry + 8);
    if (first < 0) first = offset;
    if (chosen < 0 && field(entry) == wanted) chosen = offset;
  }
  if (chosen < 0) chosen = first;
  // A slice holds a thin file; a fat header inside a slice is not followed,
  // so that a slice pointing back at the fat header cannot loop.
  if (!SeekTo(stream, base, chosen)) return MACHOFILE_NONE;
  int32_t kind = ReadThin(stream, header32, header64);
  if (kind != MACHOFILE_NONE && slice_offset != nullptr) *slice_offset = chosen;
  return kind;
}

// Leaves the stream behind whatever was read, so a caller that goes on reading must seek first.
bool MachOFile_StreamIsMachO(Stream *stream) {
  KVT_CHECK_POINTER(stream);
  MachOHeader32 h32;
  MachOHeader64 h64;
  return MachOFile_ReadHeader(stream, nullptr, &h32, &h64) != MACHOFILE_NONE;
}

bool MachOFile_IsMachO(const char *path) {
  KVT_CHECK_POINTER(path);
  return WithFile(path, false, [](Stream *stream) { return MachOFile_StreamIsMachO(stream); });
}

// Walks the load commands of the slice that MachOFile_ReadHeader picks and returns the first
// match. The offset in the command counts from the slice, so the slice offset is added: a slice at
// 16384 with data at 50000 gives 66384 from the base. The outputs are written only on a match.
bool MachOFile_FindLoadCommand(Stream *stream, uint32_t command, int64_t *slice_offset,
                               int64_t *data_offset, uint32_t *data_size) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(slice_offset);
  KVT_CHECK_POINTER(data_offset);
  KVT_CHECK_POINTER(data_size);
  int64_t base = 0;
  int64_t file_size = 0;
  MachOHeader32 h32{};
  MachOHeader64 h64{};
  int64_t slice = 0;
  if (!Stream_Tell(stream, &base) || !SizeFrom(stream, base, &file_size)) return false;
  int32_t kind = MachOFile_ReadHeader(stream, &slice, &h32, &h64);
  if (kind == MACHOFILE_NONE) return false;
  uint32_t ncmds = kind == MACHOFILE_THIN32 ? h32.ncmds : h64.ncmds;
  // The first command follows the header directly, and the two header kinds differ in length.
  int64_t at = slice + (kind == MACHOFILE_THIN32 ? MACHOFILE_HEADER32_SIZE : MACHOFILE_HEADER64_SIZE);
  for (uint32_t i = 0; i < ncmds; i++) {
    uint8_t raw[16];
    // Every command is at least 8 bytes and lies inside the file, so a
    // hostile count ends at the end of the file.
    if (!Inside(at, 8, file_size) || !SeekTo(stream, base, at) || !ReadFull(stream, raw, 8))
      return false;
    uint32_t cmd = Le32(raw);
    uint32_t size = Le32(raw + 4);
    // A size below 8 would not carry the walk past the command's own header; with 0 it would read
    // the same command again until the count ran out.
    if (size < 8 || !Inside(at, size, file_size)) return false;
    if (cmd == command) {
      // The stream stands right behind the first 8 bytes, so this continues into the data offset
      // and size. A command of the wanted type that is too short for them is an error, not a miss.
      if (size < 16 || !ReadFull(stream, raw + 8, 8)) return false;
      *slice_offset = slice;
      *data_offset = slice + Le32(raw + 8);
      *data_size = Le32(raw + 12);
      return true;
    }
    at += size;
  }
  return false;
}

// The offset counts from the base, also for a fat file, and points past the signature blob's
// 8-byte header to the CMS bytes. The outputs are written only on success, and the size may be 0.
bool MachOFile_GetCodeSignature(Stream *stream, int64_t *offset, int32_t *size) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(offset);
  KVT_CHECK_POINTER(size);
  int64_t base = 0;
  int64_t found = 0;
  uint32_t length = 0;
  if (!Stream_Tell(stream, &base)) return false;
  bool ok = FindCertificate(stream, base, &found, &length) &&
            length <= static_cast<uint32_t>(INT32_MAX);
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  if (!ok) return false;
  *offset = found;
  *size = static_cast<int32_t>(length);
  return true;
}

bool MachOFile_StreamHasCertificate(Stream *stream) {
  KVT_CHECK_POINTER(stream);
  int32_t size = 0;
  // A signature blob that holds nothing but its header has size 0 and counts as no certificate.
  return GetCertificate(stream, nullptr, &size) && size > 0;
}

bool MachOFile_HasCertificate(const char *path) {
  KVT_CHECK_POINTER(path);
  return WithFile(path, true, [](Stream *stream) { return MachOFile_StreamHasCertificate(stream); });
}

// The caller chooses the algorithm in hash and finishes it after success; this function only feeds
// it. True also means that the code pages matched the directory, so a digest taken afterwards
// stands for the code itself.
bool MachOFile_VerifyCodeDirectory(Stream *stream, Hash *hash) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(hash);
  int64_t base = 0;
  int64_t blob = 0;
  int64_t slice = 0;
  uint32_t length = 0;
  uint32_t count = 0;
  if (!Stream_Tell(stream, &base) || !FindSuperBlob(stream, base, &blob, &length, &count, &slice) ||
      count == 0)
    return false;
  bool matched = false;
  for (uint32_t i = 0; i < count && !matched; i++) {
    uint32_t type = 0;
    uint32_t at = 0;
    uint8_t header[8];
    if (!ReadIndexEntry(stream, base, blob, length, i, &type, &at, header)) break;
    if ((type != MACHOFILE_SLOT_CODEDIRECTORY && type != MACHOFILE_SLOT_ALTERNATE_CODEDIRECTORY) ||
        Be32(header) != MACHOFILE_CODEDIRECTORY_MAGIC)
      continue;
    uint32_t blob_length = Be32(header + 4);
    // Too short to name its hash type and pages, or too large to hold.
    if (blob_length <= 8 + 35 || blob_length > static_cast<uint32_t>(MACHOFILE_MAX_READ)) continue;
    // Holds the blob without its 8-byte header, the form MachOFile_VerifyCodePages expects.
    std::vector<uint8_t> directory(blob_length - 8);
    if (!ReadFull(stream, directory.data(), static_cast<int64_t>(directory.size()))) break;
    // The header goes in first, since the signed digest covers the whole blob, magic and length
    // included.
    bool fed = Hash_Update(hash, header, 8, nullptr) &&
               Hash_Update(hash, directory.data(), static_cast<int32_t>(directory.size()), nullptr);
    if (!fed) {
      KVT_LOG(LOG_WARNING, 0, "MachO verification failed, code directory hash failure");
      continue;
    }
    // The page check takes the stream's position as its base, and the reads above have moved it.
    Stream_Seek(stream, base, STREAM_SEEK_SET);
    matched = MachOFile_VerifyCodePages(stream, slice, directory.data(),
                                        static_cast<int32_t>(directory.size()));
  }
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  return matched;
}

bool MachOFile_VerifyCodePages(Stream *stream, int64_t slice_offset, const uint8_t *directory,
                               int32_t length) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(directory);
  // Offsets into the directory are those of the whole blob, less its header.
  if (length <= 35) return false;
  // Each index is 8 less than the field's place in the blob: the hash type at byte 37 is
  // directory[29]. All the fixed indexes used here are covered by the length test above.
  uint32_t hash_offset = Be32(directory + 8);
  uint32_t code_slots = Be32(directory + 20);
  uint32_t code_limit = Be32(directory + 24);
  uint8_t hash_size = directory[28];
  uint8_t page_shift = directory[31];
  const HashInterface *interface = CodeHash(directory[29]);
  // A slot must hold a whole digest; larger pages than 1 GiB are not real.
  if (interface == nullptr || hash_size != interface->DigestSize || hash_offset < 8 ||
      page_shift > 30)
    return false;
  int64_t base = 0;
  if (!Stream_Tell(stream, &base)) return false;
  // The directory stores the page size as a power of two: a shift of 12 means 4096 bytes.
  int64_t page_size = int64_t{1} << page_shift;
  Hash *hash = Hash_Create();
  Hash_SetInterface(hash, interface);
  // Stays false when there are no slots or the code limit is 0, so a directory that covers no code
  // does not pass.
  bool matched = false;
  for (uint32_t i = 0; i < code_slots; i++) {
    // The hash offset counts from the start of the blob, hence the 8 taken off. With hash offset
    // 200 and 32-byte digests, slot 2 is at 192 + 64 = 256. The 64-bit arithmetic keeps a large
    // slot number from wrapping before Inside tests it.
    int64_t slot = int64_t{hash_offset} - 8 + int64_t{i} * hash_size;
    if (!Inside(slot, hash_size, length)) {
      matched = false;
      break;
    }
    int64_t start = int64_t{i} * page_size;
    // The last page ends at the code limit: 10000 bytes in 4096-byte pages give 4096, 4096 and
    // 1808. Slots after that have no bytes left and end the loop with the result of the last page.
    int64_t page = std::min<int64_t>(page_size, int64_t{code_limit} - start);
    if (page <= 0) break;
    // A page that the file does not hold in full fails: missing bytes are
    // not made up.
    uint8_t digest[HASH_MAXSIZE];
    // The reset gives every page its own digest. Pages count from the start of the slice, so
    // slice_offset is added to reach the right bytes in a fat file.
    bool read = Hash_Reset(hash) && SeekTo(stream, base, slice_offset + start) &&
                HashStream(stream, hash, page) && Hash_Final(hash, digest, sizeof(digest));
    matched = read && memcmp(digest, directory + slot, hash_size) == 0;
    if (!matched) {
      // Logged only when the page was read but differs; a page that could not be read fails
      // without this message.
      if (read)
        KVT_LOG(LOG_WARNING, 0, "MachO verification failed, code page hash does not match %d",
                static_cast<int32_t>(i));
      break;
    }
  }
  Hash_Release(&hash);
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  return matched;
}

bool MachOFile_VerifyStream(CertStore *store, Stream *stream) {
  KVT_CHECK_POINTER(stream);
  if (store == nullptr) return false; // a missing store trusts nothing
  int64_t base = 0;
  int32_t size = 0;
  // The first call only fetches the size for the buffer, and the second one below reads the bytes.
  // Both need the stream at the base, where GetCertificate leaves it.
  if (!Stream_Tell(stream, &base) || !GetCertificate(stream, nullptr, &size) || size <= 0)
    return false;
  std::vector<uint8_t> cms(static_cast<size_t>(size));
  PKCS7 *pkcs = Pkcs7_Create();
  bool ok = GetCertificate(stream, cms.data(), &size) && Pkcs7_Parse(pkcs, cms.data(), size) &&
            Pkcs7_GetDigestHash(pkcs) != nullptr;
  // The code directory's digest with the signer's algorithm (its pages
  // checked on the way) is what the CMS signs.
  uint8_t digest[HASH_MAXSIZE] = {};
  Hash *hash = Hash_Create();
  // The signer's algorithm is known only after parsing, so the hash is set up here and not
  // earlier. Each step runs only if the ones before it succeeded, while hash and pkcs are created
  // and released on every path.
  ok = ok && Stream_Seek(stream, base, STREAM_SEEK_SET) &&
       Hash_SetInterface(hash, Pkcs7_GetDigestHash(pkcs)) &&
       MachOFile_VerifyCodeDirectory(stream, hash) && Hash_Final(hash, digest, sizeof(digest));
  Hash_Release(&hash);
  ok = ok && Pkcs7_VerifyDigest(pkcs, store, digest, sizeof(digest));
  Pkcs7_Release(&pkcs);
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  return ok;
}

bool MachOFile_VerifySignature(CertStore *store, const char *path) {
  KVT_CHECK_POINTER(path);
  return WithFile(path, true,
                  [store](Stream *stream) { return MachOFile_VerifyStream(store, stream); });
}

// Tells a file without a signature from one whose signature does not hold. With a null store a
// signed file is reported as not verified.
int32_t MachOFile_GetSignatureState(CertStore *store, Stream *stream) {
  KVT_CHECK_POINTER(stream);
  int64_t base = 0;
  if (!Stream_Tell(stream, &base)) return MACHOFILE_SIGNATURE_NONE;
  bool present = MachOFile_StreamHasCertificate(stream);
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  if (!present) return MACHOFILE_SIGNATURE_NONE;
  bool verified = MachOFile_VerifyStream(store, stream);
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  return verified ? MACHOFILE_SIGNATURE_VERIFIED : MACHOFILE_SIGNATURE_NOT_VERIFIED;
}

// ---- XAR packages -----------------------------------------------------------------

bool MachOFile_StreamIsXar(Stream *stream) {
  // Looks only at the header's magic, size and version; the TOC is not read, so true does not mean
  // that the package is intact.
  KVT_CHECK_POINTER(stream);
  int64_t base = 0;
  XarHeader header{};
  if (!Stream_Tell(stream, &base)) return false;
  bool is = ReadXarHeader(stream, &header);
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  return is;
}

bool MachOFile_IsXar(const char *path) {
  KVT_CHECK_POINTER(path);
  return WithFile(path, true, [](Stream *stream) { return MachOFile_StreamIsXar(stream); });
}

int32_t MachOFile_CheckPackageStream(CertStore *store, Stream *stream) {
  KVT_CHECK_POINTER(stream);
  return CheckPackage(store, stream);
}

int32_t MachOFile_CheckPackage(CertStore *store, const char *path) {
  KVT_CHECK_POINTER(path);
  // Stands when the file cannot be opened, so a missing path reports an invalid package. The
  // result of WithFile is not needed, because the state is handed out through the capture.
  int32_t state = MACHOFILE_PACKAGE_INVALID;
  WithFile(path, true, [&](Stream *stream) {
    state = CheckPackage(store, stream);
    return true;
  });
  return state;
}

bool MachOFile_VerifyPackage(CertStore *store, const char *path) {
  KVT_CHECK_POINTER(path);
  return WithFile(path, true, [store](Stream *stream) { return VerifyData(store, stream); });
}

// Checks the files below one TOC level, with heap counted from the stream's position. That MD5 was
// used is not reported to the caller; only CheckPackage acts on it.
bool MachOFile_VerifyTocFiles(Stream *stream, Dictionary *level, int64_t heap,
                              const char *parent) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(level);
  KVT_CHECK_POINTER(parent);
  int64_t base = 0;
  if (!Stream_Tell(stream, &base)) return false;
  bool weak = false;
  bool ok = VerifyTocLevel(stream, level, base, heap, parent, &weak);
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  return ok;
}

const char *MachOFile_XarChecksumName(int32_t algorithm) {
  if (algorithm == 1) return "SHA1";
  if (algorithm == 2) return "MD5";
  return "";
}

// Both outputs are cleared first, but a failure on size can leave *offset already set, so use them
// only after true. Negative numbers are refused here, which spares callers that test.
bool MachOFile_GetOffsetSize(Dictionary *element, int64_t *offset, int64_t *size) {
  KVT_CHECK_POINTER(offset);
  KVT_CHECK_POINTER(size);
  *offset = 0;
  *size = 0;
  if (element == nullptr) return false;
  return ChildInt64(element, "offset", offset) && ChildInt64(element, "size", size) &&
         *offset >= 0 && *size >= 0;
}

// ---- Disk images -----------------------------------------------------------------------

bool MachOFile_StreamIsDmg(Stream *stream) {
  // The mark of a disk image is in a trailer at the very end, so the size has to be known first
  // and a file shorter than the trailer cannot be one.
  KVT_CHECK_POINTER(stream);
  int64_t base = 0;
  int64_t size = 0;
  uint8_t magic[4];
  if (!Stream_Tell(stream, &base) || !SizeFrom(stream, base, &size) ||
      size < MACHOFILE_DMG_TRAILER_SIZE)
    return false;
  bool is = SeekTo(stream, base, size - MACHOFILE_DMG_TRAILER_SIZE) && ReadFull(stream, magic, 4) &&
            Be32(magic) == MACHOFILE_DMG_MAGIC;
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  return is;
}

bool MachOFile_FindDmgDataArea(Stream *stream, int64_t *offset, int64_t *length) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(offset);
  KVT_CHECK_POINTER(length);
  *offset = 0;
  *length = 0;
  int64_t base = 0;
  int64_t size = 0;
  uint8_t trailer[MACHOFILE_DMG_TRAILER_SIZE];
  if (!Stream_Tell(stream, &base) || !SizeFrom(stream, base, &size) ||
      size < MACHOFILE_DMG_TRAILER_SIZE)
    return false;
  bool read = SeekTo(stream, base, size - MACHOFILE_DMG_TRAILER_SIZE) &&
              ReadFull(stream, trailer, sizeof(trailer));
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  if (!read || Be32(trailer) != MACHOFILE_DMG_MAGIC) return false;
  // Both numbers are big-endian and unsigned. They are bounded as unsigned values before the
  // casts, since a value above INT64_MAX would turn negative.
  uint64_t area = Be64(trailer + MACHOFILE_DMG_AREA_OFFSET);
  uint64_t area_length = Be64(trailer + MACHOFILE_DMG_AREA_LENGTH);
  // The length is handed on as a 32-bit length; the area must lie in the file.
  if (area > static_cast<uint64_t>(size) || area_length > static_cast<uint64_t>(INT32_MAX) ||
      !Inside(static_cast<int64_t>(area), static_cast<int64_t>(area_length), size))
    return false;
  *offset = static_cast<int64_t>(area);
  *length = static_cast<int64_t>(area_length);
  return true;
}

// ---- Bundles -------------------------------------------------------------------------

bool MachOFile_GetBundleInfoPlist(const char *bundle, char *out, int32_t size) {
  // Works on the text alone and does not look at the disk. A path with a trailing slash does not
  // end in either suffix and is refused.
  KVT_CHECK_POINTER(bundle);
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  const char *folder = nullptr;
  if (String_EndsWithIgnoreCase(bundle, ".app"))
    folder = "Contents";
  else if (String_EndsWithIgnoreCase(bundle, ".framework"))
    folder = "Resources";
  else
    return false;
  // The length without the terminator, which is why need equal to size is already too long.
  // "/A/X.app" gives 8 + 1 + 8 + 1 + 10 = 28 and so needs a buffer of 29. Testing first means that
  // no shortened path is returned.
  size_t need = strlen(bundle) + 1 + strlen(folder) + 1 + strlen("Info.plist");
  if (size <= 0 || need >= static_cast<size_t>(size)) return false;
  String_Copy(out, bundle, size);
  String_Append(out, "/", size);
  String_Append(out, folder, size);
  String_Append(out, "/Info.plist", size);
  return true;
}

bool MachOFile_IsBundle(const char *path) {
  KVT_CHECK_POINTER(path);
  char plist[MACHOFILE_PATH_SIZE];
  // The suffix is not enough: the path must be an existing directory and its Info.plist an
  // existing file.
  return IsDirectoryPath(path) && MachOFile_GetBundleInfoPlist(path, plist, sizeof(plist)) &&
         File_Exists(plist) && !File_IsDirectory(plist);
}

bool MachOFile_GetBundleFromExecutable(const char *path, char *out, int32_t size) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(out);
  if (size > 0) out[0] = '\0';
  char directory[MACHOFILE_PATH_SIZE];
  if (!Path_GetDirectory(path, directory, sizeof(directory)) ||
      !Path_Normalize(directory, sizeof(directory), false))
    return false;
  const char *found = nullptr;
  if (!String_FindIgnoreCase(directory, ".app/Contents/MacOS", &found) || found == nullptr)
    return false;
  // For "/A/X.app/Contents/MacOS/X" the match starts at index 4 of the directory, so count is 8
  // and the result is "/A/X.app".
  int64_t count = found - directory + 4; // up to and including ".app"
  if (size <= 0 || count >= size) return false;
  String_CopyN(out, size, directory, static_cast<int32_t>(count));
  return true;
}

bool MachOFile_ReadVersionInfo(const char *path, Dictionary *dict) {
  KVT_CHECK_POINTER(path);
  KVT_CHECK_POINTER(dict);
  char bundle[MACHOFILE_PATH_SIZE];
  // For a path that is not itself a bundle, the enclosing one is looked up and the function calls
  // itself with it. The comparison with path stops a call that would repeat with the same
  // argument.
  if (!MachOFile_IsBundle(path)) {
    if (!MachOFile_GetBundleFromExecutable(path, bundle, sizeof(bundle)) ||
        String_EqualsIgnoreCase(bundle, path))
      return false;
    return MachOFile_ReadVersionInfo(bundle, dict);
  }
  char plist_path[MACHOFILE_PATH_SIZE];
  if (!MachOFile_GetBundleInfoPlist(path, plist_path, sizeof(plist_path))) return false;
  Dictionary *document = Dictionary_Create();
  Plist *plist = Plist_Create();
  Plist_SetDictionary(plist, document);
  bool read = Plist_ReadFile(plist, plist_path);
  Plist_Release(&plist);
  Dictionary *root = read ? Dictionary_Unwrap(document) : nullptr;
  if (root != nullptr) {
    // Maps the version names used by callers to plist keys: first is preferred, second is the
    // fallback. Without CFBundleShortVersionString, ProductVersion takes the value of
    // CFBundleVersion; a name with neither source is not set.
    struct Source {
      const char *key;
      const char *first;
      const char *second;
    } const sources[] = {
        {"FileVersion", "CFBundleVersion", nullptr},
        {"ProductVersion", "CFBundleShortVersionString", "CFBundleVersion"},
        {"ProductName", "CFBundleName", "CFBundleExecutable"},
        {"LegalCopyright", "NSHumanReadableCopyright", "CFBundleGetInfoString"},
        {"CompanyName", "CFBundleCompanyName", nullptr},
    };
    for (const Source &source : sources) {
      const char *text = nullptr;
      if (!Dictionary_GetString(root, source.first, &text) || text == nullptr) {
        text = nullptr;
        if (source.second != nullptr && !Dictionary_GetString(root, source.second, &text))
          text = nullptr;
      }
      if (text != nullptr) Dictionary_SetString(dict, source.key, text);
    }
    // Comes after the mapped names and overwrites, so a plist that itself has a key such as
    // "ProductName" replaces the mapped value.
    Dictionary_Merge(dict, root, DICTIONARY_MERGE_OVERWRITE);
  }
  // Must follow the merge, because root and the texts read from it belong to the document.
  // Afterwards root is only compared with null, not followed.
  Dictionary_Release(&document);
  return root != nullptr;
}
