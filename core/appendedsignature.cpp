// AppendedSignature: the kernel-module trailer. Every length comes from the
// file, so each is checked against the file's size before it is used.
#include "core/appendedsignature.h"

#include <cstring>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/pkcs7.h"
#include "core/stream.h"

static const char kModule[] = "core/appendedsignature";

static const char kMarker[] = "~Module signature appended~\n";

namespace {

constexpr int32_t kTrailerSize = APPENDEDSIGNATURE_DESCRIPTOR_SIZE + APPENDEDSIGNATURE_MARKER_SIZE;
constexpr int32_t kChunk = 64 * 1024;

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

// The trailer's 40 bytes, read from the end of the file.
bool ReadTrailer(Stream *stream, int64_t base, int64_t *size, uint8_t *trailer) {
  int64_t end = 0;
  if (!Stream_GetSize(stream, &end) || end - base < kTrailerSize) return false;
  *size = end - base;
  return Stream_Seek(stream, end - kTrailerSize, STREAM_SEEK_SET) &&
         ReadFull(stream, trailer, kTrailerSize);
}

bool HashPrefix(Stream *stream, int64_t base, int64_t length, Hash *hash) {
  if (!Stream_Seek(stream, base, STREAM_SEEK_SET)) return false;
  std::vector<uint8_t> buffer(kChunk);
  while (length > 0) {
    int32_t part = length < kChunk ? static_cast<int32_t>(length) : kChunk;
    if (!ReadFull(stream, buffer.data(), part) || !Hash_Update(hash, buffer.data(), part, nullptr))
      return false;
    length -= part;
  }
  return true;
}

// Reads the CMS and checks it over the content's digest.
bool Verify(CertStore *store, Stream *stream, int64_t base) {
  AppendedSignatureInfo info{};
  if (!AppendedSignature_Read(stream, &info) || info.cms_length > APPENDEDSIGNATURE_MAX_CMS)
    return false;
  std::vector<uint8_t> cms(static_cast<size_t>(info.cms_length));
  if (!Stream_Seek(stream, base + info.content_length, STREAM_SEEK_SET) ||
      !ReadFull(stream, cms.data(), info.cms_length))
    return false;
  PKCS7 *pkcs = Pkcs7_Create();
  bool result = false;
  if (Pkcs7_Parse(pkcs, cms.data(), info.cms_length) && Pkcs7_GetDigestHash(pkcs) != nullptr) {
    // The content is hashed as a stream (files may be large); the digest
    // then goes through the same checks as content given in memory.
    Hash *hash = Hash_Create();
    uint8_t digest[HASH_MAXSIZE] = {};
    if (Hash_SetInterface(hash, Pkcs7_GetDigestHash(pkcs)) &&
        HashPrefix(stream, base, info.content_length, hash) &&
        Hash_Final(hash, digest, sizeof(digest)))
      result = Pkcs7_VerifyDigest(pkcs, store, digest, sizeof(digest));
    Hash_Release(&hash);
  }
  Pkcs7_Release(&pkcs);
  return result;
}

} // namespace

bool AppendedSignature_HasMarker(Stream *stream) {
  KVT_CHECK_POINTER(stream);
  int64_t base = 0;
  int64_t size = 0;
  uint8_t trailer[kTrailerSize];
  if (!Stream_Tell(stream, &base)) return false;
  bool has = ReadTrailer(stream, base, &size, trailer) &&
             memcmp(trailer + APPENDEDSIGNATURE_DESCRIPTOR_SIZE, kMarker,
                    APPENDEDSIGNATURE_MARKER_SIZE) == 0;
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  return has;
}

bool AppendedSignature_Read(Stream *stream, AppendedSignatureInfo *info) {
  KVT_CHECK_POINTER(stream);
  KVT_CHECK_POINTER(info);
  *info = {};
  int64_t base = 0;
  int64_t size = 0;
  uint8_t trailer[kTrailerSize];
  if (!Stream_Tell(stream, &base)) return false;
  bool ok = ReadTrailer(stream, base, &size, trailer);
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  if (!ok || memcmp(trailer + APPENDEDSIGNATURE_DESCRIPTOR_SIZE, kMarker,
                    APPENDEDSIGNATURE_MARKER_SIZE) != 0)
    return false;
  // algorithm, hash, id type, signer length, key id length, three pad bytes.
  static const uint8_t kExpected[8] = {0, 0, APPENDEDSIGNATURE_ID_PKCS7, 0, 0, 0, 0, 0};
  if (memcmp(trailer, kExpected, sizeof(kExpected)) != 0) return false;
  const uint32_t length = (uint32_t{trailer[8]} << 24) | (uint32_t{trailer[9]} << 16) |
                          (uint32_t{trailer[10]} << 8) | trailer[11];
  if (length == 0 || length > static_cast<uint32_t>(INT32_MAX) ||
      int64_t{length} > size - kTrailerSize)
    return false;
  info->cms_length = static_cast<int32_t>(length);
  info->content_length = size - kTrailerSize - length;
  return true;
}

bool AppendedSignature_VerifyStream(CertStore *store, Stream *stream) {
  KVT_CHECK_POINTER(stream);
  if (store == nullptr) return false; // a missing store trusts nothing
  int64_t base = 0;
  if (!Stream_Tell(stream, &base)) return false;
  bool result = Verify(store, stream, base);
  Stream_Seek(stream, base, STREAM_SEEK_SET);
  return result;
}

bool AppendedSignature_VerifyFile(CertStore *store, const char *path) {
  KVT_CHECK_POINTER(path);
  File *file = File_Create();
  bool result = false;
  if (File_Open(file, path, FILE_MODE_SHARED_READ | FILE_MODE_QUIET_MISSING))
    result = AppendedSignature_VerifyStream(store, File_GetStream(file));
  File_Close(file);
  File_Delete(&file);
  return result;
}

int32_t AppendedSignature_GetState(CertStore *store, Stream *stream) {
  if (!AppendedSignature_HasMarker(stream)) return APPENDEDSIGNATURE_NONE;
  return AppendedSignature_VerifyStream(store, stream) ? APPENDEDSIGNATURE_VERIFIED
                                                        : APPENDEDSIGNATURE_NOT_VERIFIED;
}
