// Zip archives over the file layer: the file-system helpers, the file stream
// the zip library reads through, the archive reader and the extractor.
#include "core/zipfs.h"

#include <openssl/crypto.h>
#include <zip.h>
#include <zlib.h>

#include <atomic>
#include <new>

#include <cstring>
#include <ctime>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>
#include <climits>

#include "core/core.h"
#include "core/date.h"
#include "core/file.h"
#include "core/hmac.h"
#include "core/linux/clock.h"
#include "core/linux/platform-file.h"
#include "core/linux/platform-tree.h"
#include "core/linux/platform.h"
#include "core/sha.h"
#include "core/str.h"
#include "core/strw.h"

static const char kModule[] = "core/zipfs";

namespace {

constexpr int32_t kPathBytes = 1024;
// Bytes inflated and written per step of an entry.
constexpr size_t kExtractBlock = 1 << 18;
// The system's number for "not a zip archive / damaged data".
constexpr uint32_t kInvalidData = 13;

} // namespace

// ---- File-system helpers ----------------------------------------------------

int32_t mz_os_make_dir(const char *path) {
  if (path == nullptr)
    return MZ_PARAM_ERROR;
  return File_CreateDirectory(path, false, nullptr) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_os_file_exists(const char *path) {
  if (path == nullptr)
    return MZ_PARAM_ERROR;
  return File_Exists(path) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_os_is_dir(const char *path) {
  if (path == nullptr)
    return MZ_PARAM_ERROR;
  return File_IsDirectoryNoFollow(path) ? MZ_OK : MZ_EXIST_ERROR;
}

int32_t mz_os_make_symlink(const char *path, const char *target_path) {
  if (path == nullptr || target_path == nullptr)
    return MZ_PARAM_ERROR;
  // A relative target names a place beside the link.
  char resolved[kPathBytes];
  bool directory = false;
  if (Path_IsAbsolute(target_path)) {
    directory = File_IsDirectoryNoFollow(target_path);
  } else if (Path_GetDirectory(path, resolved, kPathBytes)) {
    std::string joined = std::string(resolved) + target_path;
    directory = File_IsDirectoryNoFollow(joined.c_str());
  }
  return File_CreateSymlink(path, target_path, directory) ? MZ_OK : MZ_INTERNAL_ERROR;
}

uint64_t mz_os_ms_time() { return static_cast<uint64_t>(Time_GetMonotonicSeconds() * 1000.0); }

int32_t mz_os_set_file_attribs(const char *path, uint32_t attributes) {
  if (path == nullptr)
    return MZ_PARAM_ERROR;
  return File_SetAttributes(path, attributes, nullptr) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_os_set_file_date(const char *path, int64_t modified_date, int64_t accessed_date,
                            int64_t creation_date) {
  if (path == nullptr)
    return MZ_PARAM_ERROR;
  CoreDate modified{}, accessed{}, created{};
  // A time of 0 converts to the first second of 1970, as any other does.
  if (!Core_TimeToDate(static_cast<double>(modified_date), &modified) ||
      !Core_TimeToDate(static_cast<double>(accessed_date), &accessed) ||
      !Core_TimeToDate(static_cast<double>(creation_date), &created))
    return MZ_INTERNAL_ERROR;
  char expanded[kPathBytes];
  if (!Path_Expand(path, expanded, kPathBytes))
    return MZ_INTERNAL_ERROR;
  return Platform_SetFileTimes(expanded, -1, false, &created, &accessed, &modified)
             ? MZ_OK
             : MZ_INTERNAL_ERROR;
}

int32_t mz_os_unlink(const char *path) {
  if (path == nullptr)
    return MZ_PARAM_ERROR;
  return File_EraseFile(path, 1, nullptr) ? MZ_OK : MZ_INTERNAL_ERROR;
}

uint8_t *mz_os_utf8_string_create(const char *string, int32_t encoding) {
  if (string == nullptr || encoding != MZ_ENCODING_UTF8)
    return nullptr;
  return reinterpret_cast<uint8_t *>(StringW_Cp1252ToUtf8Alloc(string));
}

void mz_os_utf8_string_delete(uint8_t **string) {
  if (string == nullptr)
    return;
  char *text = reinterpret_cast<char *>(*string);
  String_Free(&text);
  *string = nullptr;
}

int32_t mz_path_remove_filename(char *path) {
  if (path == nullptr)
    return MZ_PARAM_ERROR;
  return Path_RemoveName(path) ? MZ_OK : MZ_INTERNAL_ERROR;
}

int32_t mz_path_resolve(const char *path, char *output, int32_t max_output) {
  if (path == nullptr || output == nullptr || max_output <= 0)
    return MZ_PARAM_ERROR;
  // A path that does not fit is a failure, never a cut path.
  return Path_Expand(path, output, max_output) ? MZ_OK : MZ_INTERNAL_ERROR;
}

// ---- File stream ------------------------------------------------------------

namespace {

const ZipOsStreamVtbl kStreamVtbl = {
    mz_stream_os_open,
    mz_stream_os_is_open,
    mz_stream_os_read,
    mz_stream_os_write,
    mz_stream_os_tell,
    mz_stream_os_seek,
    mz_stream_os_close,
    mz_stream_os_error,
    mz_stream_os_create,
    mz_stream_os_delete,
    nullptr,
    nullptr,
};

ZipOsStream *AsStream(void *stream) { return static_cast<ZipOsStream *>(stream); }

bool IsOpen(ZipOsStream *stream) { return stream->file != nullptr && File_IsOpen(stream->file); }

} // namespace

const ZipOsStreamVtbl *mz_stream_os_get_interface() { return &kStreamVtbl; }

void *mz_stream_os_create() {
  auto *stream = static_cast<ZipOsStream *>(KVT_ALLOC(sizeof(ZipOsStream), 0));
  stream->vtbl = &kStreamVtbl;
  stream->base = nullptr;
  stream->file = nullptr;
  stream->last_error = 0;
  return stream;
}

void mz_stream_os_delete(void **stream) {
  if (stream == nullptr || *stream == nullptr)
    return;
  ZipOsStream *self = AsStream(*stream);
  if (self->file != nullptr)
    mz_stream_os_close(self);
  KVT_FREE(self);
  *stream = nullptr;
}

int32_t mz_stream_os_open(void *stream, const char *path, int32_t mode) {
  if (stream == nullptr || path == nullptr)
    return MZ_PARAM_ERROR;
  ZipOsStream *self = AsStream(stream);
  uint32_t file_mode = 0;
  if ((mode & MZ_OPEN_MODE_READWRITE) == MZ_OPEN_MODE_READ)
    file_mode = FILE_MODE_SHARED_READ | FILE_MODE_READ;
  else if ((mode & MZ_OPEN_MODE_APPEND) != 0)
    file_mode = FILE_MODE_SHARED_READ | FILE_MODE_APPEND | FILE_MODE_WRITE | FILE_MODE_READ;
  else if ((mode & MZ_OPEN_MODE_CREATE) != 0)
    file_mode = FILE_MODE_SHARED_READ | FILE_MODE_TRUNCATE | FILE_MODE_WRITE | FILE_MODE_READ;
  else
    return MZ_PARAM_ERROR;
  if ((file_mode & FILE_MODE_WRITE) != 0)
    File_MakeWritable(path);
  if (self->file != nullptr)
    mz_stream_os_close(self);
  self->file = File_Create();
  if (!File_Open(self->file, path, file_mode)) {
    self->last_error = File_GetLastError(self->file);
    File_Delete(&self->file);
    return MZ_OPEN_ERROR;
  }
  return MZ_OK;
}

int32_t mz_stream_os_is_open(void *stream) {
  if (stream == nullptr)
    return MZ_OPEN_ERROR;
  return IsOpen(AsStream(stream)) ? MZ_OK : MZ_OPEN_ERROR;
}

int32_t mz_stream_os_read(void *stream, void *buf, int32_t size) {
  if (stream == nullptr || !IsOpen(AsStream(stream)))
    return MZ_OPEN_ERROR;
  ZipOsStream *self = AsStream(stream);
  if (size <= 0)
    return 0;
  int32_t count = 0;
  if (!File_Read(self->file, buf, size, &count)) {
    int32_t error = File_GetLastError(self->file);
    if (error != 0) {
      self->last_error = error;
      return MZ_READ_ERROR;
    }
  }
  return count;
}

int32_t mz_stream_os_write(void *stream, const void *buf, int32_t size) {
  if (stream == nullptr || !IsOpen(AsStream(stream)))
    return MZ_OPEN_ERROR;
  ZipOsStream *self = AsStream(stream);
  if (size <= 0)
    return 0;
  int32_t count = 0;
  if (!File_Write(self->file, buf, size, &count) || count != size) {
    self->last_error = File_GetLastError(self->file);
    return MZ_WRITE_ERROR;
  }
  return count;
}

int64_t mz_stream_os_tell(void *stream) {
  if (stream == nullptr || AsStream(stream)->file == nullptr)
    return MZ_TELL_ERROR;
  ZipOsStream *self = AsStream(stream);
  int64_t position = 0;
  if (!File_Tell(self->file, &position)) {
    self->last_error = File_GetLastError(self->file);
    return MZ_TELL_ERROR;
  }
  return position;
}

int32_t mz_stream_os_seek(void *stream, int64_t offset, int32_t origin) {
  if (stream == nullptr || !IsOpen(AsStream(stream)))
    return MZ_OPEN_ERROR;
  ZipOsStream *self = AsStream(stream);
  if (origin != MZ_SEEK_SET && origin != MZ_SEEK_CUR && origin != MZ_SEEK_END)
    return MZ_SEEK_ERROR;
  if (!File_Seek(self->file, offset, origin)) {
    self->last_error = File_GetLastError(self->file);
    return MZ_SEEK_ERROR;
  }
  return MZ_OK;
}

int32_t mz_stream_os_close(void *stream) {
  if (stream == nullptr)
    return MZ_OK;
  ZipOsStream *self = AsStream(stream);
  if (self->file != nullptr) {
    File_Close(self->file);
    File_Delete(&self->file);
  }
  return MZ_OK;
}

int32_t mz_stream_os_error(void *stream) {
  return stream == nullptr ? 0 : AsStream(stream)->last_error;
}

// ---- The zip library's source over the file stream -----------------------

namespace {

// One archive file seen by the zip library: it opens and reads it through
// the file stream above.
struct ArchiveSource {
  std::string path;
  void *stream;
  int64_t size;
  uint32_t stat_error; // the file layer's error of a failed measure
  zip_error_t error;
};

zip_int64_t SourceFail(ArchiveSource *source, int zip_code) {
  zip_error_set(&source->error, zip_code, static_cast<int>(mz_stream_os_error(source->stream)));
  return -1;
}

zip_int64_t ArchiveSourceCallback(void *user, void *data, zip_uint64_t length,
                                  zip_source_cmd_t command) {
  auto *source = static_cast<ArchiveSource *>(user);
  switch (command) {
  case ZIP_SOURCE_OPEN:
    if (mz_stream_os_open(source->stream, source->path.c_str(), MZ_OPEN_MODE_READ) != MZ_OK)
      return SourceFail(source, ZIP_ER_OPEN);
    if (mz_stream_os_seek(source->stream, 0, MZ_SEEK_END) != MZ_OK)
      return SourceFail(source, ZIP_ER_SEEK);
    source->size = mz_stream_os_tell(source->stream);
    if (source->size < 0 || mz_stream_os_seek(source->stream, 0, MZ_SEEK_SET) != MZ_OK)
      return SourceFail(source, ZIP_ER_SEEK);
    return 0;
  case ZIP_SOURCE_READ: {
    // The file stream reads at most 2 GiB - 1 per call.
    int32_t chunk = length > 0x40000000u ? 0x40000000 : static_cast<int32_t>(length);
    int32_t got = mz_stream_os_read(source->stream, data, chunk);
    if (got < 0)
      return SourceFail(source, ZIP_ER_READ);
    return got;
  }
  case ZIP_SOURCE_CLOSE:
    mz_stream_os_close(source->stream);
    return 0;
  case ZIP_SOURCE_STAT: {
    auto *stat = static_cast<zip_stat_t *>(data);
    if (length < sizeof(zip_stat_t))
      return SourceFail(source, ZIP_ER_INVAL);
    zip_stat_init(stat);
    if (source->size < 0) {
      // Asked before an open: measure once.
      PlatformStat file_stat{};
      if (!File_Stat(source->path.c_str(), true, &file_stat)) {
        source->stat_error = Platform_GetLastError();
        zip_error_set(&source->error, ZIP_ER_NOENT, static_cast<int>(source->stat_error));
        return -1;
      }
      source->size = file_stat.Size;
    }
    stat->size = static_cast<zip_uint64_t>(source->size);
    stat->valid |= ZIP_STAT_SIZE;
    return sizeof(zip_stat_t);
  }
  case ZIP_SOURCE_ERROR:
    return zip_error_to_data(&source->error, data, length);
  case ZIP_SOURCE_FREE:
    mz_stream_os_delete(&source->stream);
    zip_error_fini(&source->error);
    delete source;
    return 0;
  case ZIP_SOURCE_SEEK: {
    zip_int64_t target = zip_source_seek_compute_offset(
        static_cast<zip_uint64_t>(mz_stream_os_tell(source->stream)),
        static_cast<zip_uint64_t>(source->size), data, length, &source->error);
    if (target < 0)
      return -1;
    if (mz_stream_os_seek(source->stream, target, MZ_SEEK_SET) != MZ_OK)
      return SourceFail(source, ZIP_ER_SEEK);
    return 0;
  }
  case ZIP_SOURCE_TELL: {
    int64_t position = mz_stream_os_tell(source->stream);
    if (position < 0)
      return SourceFail(source, ZIP_ER_TELL);
    return position;
  }
  case ZIP_SOURCE_SUPPORTS:
    return zip_source_make_command_bitmap(
        ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
        ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS, -1);
  default:
    zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
    return -1;
  }
}

} // namespace

// ---- Archive reader ---------------------------------------------------------

// An inflater and its input block. The archive keeps one between entries,
// so that an archive of many entries does not set up a fresh one for each.
struct ZipInflater {
  z_stream stream;
  uint8_t *input;
  uint32_t capacity;
};

namespace {

void FreeInflater(ZipInflater *inflater) {
  if (inflater == nullptr)
    return;
  inflateEnd(&inflater->stream);
  if (inflater->input != nullptr)
    KVT_FREE(inflater->input);
  KVT_FREE(inflater);
}

} // namespace

struct ZipArchive {
  zip_t *zip;
  std::atomic<ZipInflater *> spare; // readers of any thread take and return it
  std::string password;             // for checking WinZip AES entries here too
};

struct ZipEntryReader {
  zip_file_t *file;
  int64_t index;
  uint64_t declared; // the bytes the archive says the entry holds (stored bytes when raw)
  uint64_t position;
  ZipArchive *archive;
  // A deflated entry read whole is inflated here from its raw data, in large
  // blocks, with the CRC checked here too; NULL when the library delivers
  // the bytes as they are handed on.
  ZipInflater *inflater;
  bool input_end;  // the raw data has all been read
  bool stream_end; // the deflate stream has ended
  bool check_crc;
  uint32_t crc;      // of the bytes inflated so far
  uint32_t expected; // the archive's CRC of the entry
  // The library takes the CRC of a WinZip AES entry of the second kind for
  // a real one when the entry has 20 bytes or more, and reports a CRC error
  // at its end; such an entry stores 0 and relies on its authentication code.
  // A failed authentication code is reported with the same error, so the
  // code is checked here when that error comes.
  bool crc_free;
};

ZipArchive *ZipArchive_Open(const char *path, uint32_t *error) {
  KVT_CHECK_POINTER(path);
  if (error)
    *error = 0;
  auto *source = new ArchiveSource{path, mz_stream_os_create(), -1, 0, {}};
  zip_error_init(&source->error);
  zip_error_t open_error;
  zip_error_init(&open_error);
  zip_source_t *zip_source = zip_source_function_create(ArchiveSourceCallback, source, &open_error);
  if (zip_source == nullptr) {
    mz_stream_os_delete(&source->stream);
    zip_error_fini(&source->error);
    delete source;
    zip_error_fini(&open_error);
    if (error)
      *error = kInvalidData;
    return nullptr;
  }
  zip_t *zip = zip_open_from_source(zip_source, ZIP_RDONLY, &open_error);
  // The library takes an empty file for a new archive; read here it is no archive.
  if (zip != nullptr && zip_get_num_entries(zip, 0) == 0 && source->size == 0) {
    zip_discard(zip);
    if (error)
      *error = kInvalidData;
    return nullptr;
  }
  if (zip == nullptr) {
    // The system's error of the file layer when the file could not be read.
    uint32_t code = kInvalidData;
    int zip_code = zip_error_code_zip(&open_error);
    if (zip_code == ZIP_ER_OPEN || zip_code == ZIP_ER_READ || zip_code == ZIP_ER_SEEK ||
        zip_code == ZIP_ER_NOENT || zip_code == ZIP_ER_TELL) {
      code = static_cast<uint32_t>(zip_error_code_system(&open_error));
      if (code == 0)
        code = kInvalidData;
    }
    if (error)
      *error = code;
    zip_source_free(zip_source);
    zip_error_fini(&open_error);
    return nullptr;
  }
  zip_error_fini(&open_error);
  return new (KVT_ALLOC(sizeof(ZipArchive), 0)) ZipArchive{zip, {nullptr}, {}};
}

ZipArchive *ZipArchive_OpenMemory(const void *data, int64_t length, uint32_t *error) {
  KVT_CHECK_POINTER(data);
  if (error)
    *error = 0;
  // The library takes an empty block for a new archive; read here it is no archive.
  if (length <= 0) {
    if (error)
      *error = kInvalidData;
    return nullptr;
  }
  zip_error_t open_error;
  zip_error_init(&open_error);
  // freep 0: the block stays the caller's and is never copied.
  zip_source_t *zip_source =
      zip_source_buffer_create(data, static_cast<zip_uint64_t>(length), 0, &open_error);
  zip_t *zip = zip_source != nullptr ? zip_open_from_source(zip_source, ZIP_RDONLY, &open_error)
                                     : nullptr;
  zip_error_fini(&open_error);
  if (zip == nullptr) {
    if (zip_source != nullptr)
      zip_source_free(zip_source);
    if (error)
      *error = kInvalidData;
    return nullptr;
  }
  return new (KVT_ALLOC(sizeof(ZipArchive), 0)) ZipArchive{zip, {nullptr}, {}};
}

void ZipArchive_Close(ZipArchive **archive) {
  if (archive == nullptr || *archive == nullptr)
    return;
  zip_discard((*archive)->zip);
  FreeInflater((*archive)->spare.exchange(nullptr));
  OPENSSL_cleanse((*archive)->password.data(), (*archive)->password.size());
  (*archive)->~ZipArchive();
  KVT_FREE(*archive);
  *archive = nullptr;
}

int64_t ZipArchive_GetEntryCount(ZipArchive *archive) {
  KVT_CHECK_POINTER(archive);
  return zip_get_num_entries(archive->zip, 0);
}

namespace {

// The entry's name as UTF-8. A name the archive marks as UTF-8 reads the
// same raw and strictly; any other non-ASCII name is legacy text, which the
// zip library would take as code page 437: it is read as Windows-1252.
bool EntryName(zip_t *zip, int64_t index, char *out, int32_t size) {
  const char *raw = zip_get_name(zip, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
  const char *strict = zip_get_name(zip, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_STRICT);
  if (raw == nullptr || strict == nullptr)
    return false;
  if (strcmp(raw, strict) == 0)
    return String_Copy(out, raw, size) < size;
  uint8_t *converted = mz_os_utf8_string_create(raw, MZ_ENCODING_UTF8);
  bool ok = String_Copy(out, reinterpret_cast<const char *>(converted), size) < size;
  mz_os_utf8_string_delete(&converted);
  return ok;
}

// The last-write time: the extended-timestamp field's UTC time when the
// archive has one, else the DOS date fields read as UTC.
int64_t EntryModified(zip_t *zip, int64_t index, time_t library_time) {
  static const zip_flags_t kWhere[] = {ZIP_FL_CENTRAL, ZIP_FL_LOCAL};
  for (zip_flags_t where : kWhere) {
    zip_uint16_t length = 0;
    const zip_uint8_t *field = zip_file_extra_field_get_by_id(zip, static_cast<zip_uint64_t>(index),
                                                              0x5455, 0, &length, where);
    if (field != nullptr && length >= 5 && (field[0] & 1) != 0) {
      uint32_t value = static_cast<uint32_t>(field[1]) | static_cast<uint32_t>(field[2]) << 8 |
                       static_cast<uint32_t>(field[3]) << 16 |
                       static_cast<uint32_t>(field[4]) << 24;
      return static_cast<int32_t>(value);
    }
  }
  // The library read the DOS fields as local time; take them back out and
  // read them as UTC so that the zone of the machine makes no difference.
  struct tm fields {};
  if (localtime_r(&library_time, &fields) == nullptr)
    return 0;
  return static_cast<int64_t>(Core_DateToSeconds(fields.tm_hour, fields.tm_min, fields.tm_sec,
                                                 fields.tm_mon + 1, fields.tm_mday,
                                                 fields.tm_year + 1900));
}

} // namespace

bool ZipArchive_GetEntryInfo(ZipArchive *archive, int64_t index, ZipEntryInfo *info) {
  KVT_CHECK_POINTER(archive);
  KVT_CHECK_POINTER(info);
  memset(info, 0, sizeof(*info));
  if (index < 0 || index >= ZipArchive_GetEntryCount(archive))
    return false;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive->zip, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &stat) != 0)
    return false;
  if (!EntryName(archive->zip, index, info->name, sizeof(info->name))) {
    info->name[0] = '\0';
    return false;
  }
  info->size = stat.size;
  info->compressed_size = stat.comp_size;
  info->compression = stat.comp_method;
  info->crc = stat.crc;
  info->modified = EntryModified(archive->zip, index, stat.mtime);
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive->zip, static_cast<zip_uint64_t>(index), 0, &system,
                                       &attributes) == 0 &&
      system == ZIP_OPSYS_UNIX)
    info->unix_mode = attributes >> 16;
  size_t length = strlen(info->name);
  if ((info->unix_mode & 0170000) == 0120000)
    info->kind = ZIP_ENTRY_SYMLINK;
  else if ((length > 0 && info->name[length - 1] == '/') || (info->unix_mode & 0170000) == 0040000)
    info->kind = ZIP_ENTRY_DIRECTORY;
  else
    info->kind = ZIP_ENTRY_FILE;
  return true;
}

namespace {

// The index of the first entry whose (decoded) name matches, or -1.
int64_t LocateEntry(ZipArchive *archive, const char *name, bool ignore_case) {
  KVT_CHECK_POINTER(archive);
  KVT_CHECK_POINTER(name);
  int64_t count = ZipArchive_GetEntryCount(archive);
  char entry[kPathBytes];
  for (int64_t index = 0; index < count; index++) {
    if (!EntryName(archive->zip, index, entry, sizeof(entry))) continue;
    if (ignore_case ? String_EqualsIgnoreCase(entry, name) : strcmp(entry, name) == 0)
      return index;
  }
  return -1;
}

} // namespace

int64_t ZipArchive_Locate(ZipArchive *archive, const char *name) {
  return LocateEntry(archive, name, false);
}

int64_t ZipArchive_LocateIgnoreCase(ZipArchive *archive, const char *name) {
  return LocateEntry(archive, name, true);
}

namespace {

// Raw bytes read per step of an inflated entry: few calls into the library,
// each a seek and a read of the archive.
constexpr uint32_t kInflateInput = 1 << 20;

// WinZip AES: before the encrypted bytes a salt of half the key's length
// and a password check, after them the first bytes of the authentication
// code; the keys come from PBKDF2-HMAC-SHA1 with a fixed iteration count.
constexpr int32_t kAesCheckBytes = 2;
constexpr int32_t kAesCodeBytes = 10;
constexpr int32_t kAesIterations = 1000;
constexpr int32_t kAesMaxKey = 32;
// A traditional PKWARE entry's data starts with a 12-byte header.
constexpr int32_t kPkwareHeader = 12;

// The key length of a WinZip AES entry; 0 for any other entry.
int32_t AesKeyLength(const zip_stat_t &stat) {
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0)
    return 0;
  switch (stat.encryption_method) {
  case ZIP_EM_AES_128:
    return 16;
  case ZIP_EM_AES_192:
    return 24;
  case ZIP_EM_AES_256:
    return 32;
  default:
    return 0;
  }
}

bool IsAesEncrypted(const zip_stat_t &stat) { return AesKeyLength(stat) > 0; }

// The bytes encryption adds to an entry's stored data.
uint64_t EncryptionOverhead(const zip_stat_t &stat) {
  int32_t key = AesKeyLength(stat);
  if (key > 0)
    return static_cast<uint64_t>(key / 2 + kAesCheckBytes + kAesCodeBytes);
  bool pkware = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 &&
                stat.encryption_method == ZIP_EM_TRAD_PKWARE;
  return pkware ? kPkwareHeader : 0;
}

bool ReadExactly(zip_file_t *file, void *buffer, uint64_t size) {
  return zip_fread(file, buffer, size) == static_cast<zip_int64_t>(size);
}

// Reads the salt and password check at the start of an AES entry's data and
// derives the authentication key from them; false when the check differs.
bool DeriveAesAuthKey(zip_file_t *file, const std::string &password, int32_t key_length,
                      uint8_t *auth_key) {
  int32_t salt_length = key_length / 2;
  uint8_t header[kAesMaxKey / 2 + kAesCheckBytes];
  uint8_t keys[2 * kAesMaxKey + kAesCheckBytes];
  bool ok = ReadExactly(file, header, static_cast<uint64_t>(salt_length + kAesCheckBytes)) &&
            Hmac_Pbkdf2(password.data(), static_cast<int32_t>(password.size()), header,
                        salt_length, kAesIterations, keys, 2 * key_length + kAesCheckBytes) &&
            CRYPTO_memcmp(keys + 2 * key_length, header + salt_length, kAesCheckBytes) == 0;
  memcpy(auth_key, keys + key_length, static_cast<size_t>(key_length));
  OPENSSL_cleanse(keys, sizeof(keys));
  return ok;
}

// Checks a WinZip AES entry's authentication code as its format defines
// it: HMAC-SHA1 under the authentication key over the encrypted bytes, of
// which the first 10 bytes follow the data.
bool AesCodeMatches(ZipArchive *archive, int64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive->zip, static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
      (stat.valid & ZIP_STAT_COMP_SIZE) == 0 || archive->password.empty())
    return false;
  int32_t key_length = AesKeyLength(stat);
  uint64_t overhead = EncryptionOverhead(stat);
  if (key_length == 0 || stat.comp_size < overhead)
    return false;
  zip_file_t *file =
      zip_fopen_index(archive->zip, static_cast<zip_uint64_t>(index), ZIP_FL_ENCRYPTED);
  if (file == nullptr)
    return false;
  uint8_t auth_key[kAesMaxKey];
  HMAC *mac = Hmac_Create();
  bool ok = DeriveAesAuthKey(file, archive->password, key_length, auth_key) &&
            Hmac_SetHash(mac, &Sha1_Interface) && Hmac_SetKey(mac, auth_key, key_length);
  OPENSSL_cleanse(auth_key, sizeof(auth_key));
  std::vector<uint8_t> block(1 << 16);
  for (uint64_t left = stat.comp_size - overhead; ok && left > 0;) {
    uint64_t step = left < block.size() ? left : block.size();
    ok = ReadExactly(file, block.data(), step) &&
         Hmac_Update(mac, block.data(), static_cast<int32_t>(step));
    left -= step;
  }
  uint8_t stored[kAesCodeBytes];
  uint8_t computed[20];
  ok = ok && ReadExactly(file, stored, sizeof(stored)) &&
       Hmac_Final(mac, computed, sizeof(computed)) &&
       CRYPTO_memcmp(stored, computed, sizeof(stored)) == 0;
  Hmac_Release(&mac);
  zip_fclose(file);
  return ok;
}

ZipEntryReader *NewReader(ZipArchive *archive, int64_t index, zip_file_t *file,
                          uint64_t declared) {
  auto *reader = static_cast<ZipEntryReader *>(KVT_ALLOC(sizeof(ZipEntryReader), 0));
  memset(reader, 0, sizeof(*reader));
  reader->archive = archive;
  reader->index = index;
  reader->file = file;
  reader->declared = declared;
  return reader;
}

// Sets the reader up to inflate the raw data the library hands over
// (decrypted where the entry is encrypted; the library checks the password
// and a WinZip AES entry's authentication code).
// The archive's spare inflater, reset, or a new one; its input block holds
// at least wanted bytes.
ZipInflater *TakeInflater(ZipArchive *archive, uint32_t wanted) {
  ZipInflater *inflater = archive->spare.exchange(nullptr);
  if (inflater != nullptr && inflateReset(&inflater->stream) != Z_OK) {
    FreeInflater(inflater);
    inflater = nullptr;
  }
  if (inflater == nullptr) {
    inflater = static_cast<ZipInflater *>(KVT_ALLOC(sizeof(ZipInflater), 0));
    memset(inflater, 0, sizeof(*inflater));
    // Negative window bits: a bare deflate stream, as a zip entry holds it.
    if (inflateInit2(&inflater->stream, -MAX_WBITS) != Z_OK) {
      KVT_FREE(inflater);
      return nullptr;
    }
  }
  if (inflater->capacity < wanted) {
    if (inflater->input != nullptr)
      KVT_FREE(inflater->input);
    inflater->input = static_cast<uint8_t *>(KVT_ALLOC(wanted, 0));
    inflater->capacity = wanted;
  }
  return inflater;
}

void GiveBackInflater(ZipArchive *archive, ZipInflater *inflater) {
  ZipInflater *none = nullptr;
  if (!archive->spare.compare_exchange_strong(none, inflater))
    FreeInflater(inflater);
}

// Sets the reader up to inflate the raw data the library hands over
// (decrypted where the entry is encrypted; the library checks the password
// and a WinZip AES entry's authentication code).
bool StartInflating(ZipEntryReader *reader, const zip_stat_t &stat) {
  // A small entry needs no more than its own size.
  uint64_t wanted = stat.comp_size + 1;
  reader->inflater = TakeInflater(
      reader->archive, static_cast<uint32_t>(wanted < kInflateInput ? wanted : kInflateInput));
  if (reader->inflater == nullptr)
    return false;
  // Nothing of an earlier entry's input is left over.
  reader->inflater->stream.next_in = nullptr;
  reader->inflater->stream.avail_in = 0;
  reader->expected = stat.crc;
  reader->check_crc = (stat.valid & ZIP_STAT_CRC) != 0 && !(IsAesEncrypted(stat) && stat.crc == 0);
  reader->crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
  return true;
}

// Inflates up to size bytes into buffer; the count, or -1 on damage. 0 only
// at the end of the stream.
int64_t Inflate(ZipEntryReader *reader, void *buffer, uint64_t size) {
  z_stream *stream = &reader->inflater->stream;
  stream->next_out = static_cast<Bytef *>(buffer);
  stream->avail_out = static_cast<uInt>(size < UINT32_MAX ? size : UINT32_MAX);
  uInt room = stream->avail_out;
  while (stream->avail_out > 0 && !reader->stream_end) {
    if (stream->avail_in == 0 && !reader->input_end) {
      zip_int64_t got =
          zip_fread(reader->file, reader->inflater->input, reader->inflater->capacity);
      if (got < 0)
        return -1;
      reader->input_end = got == 0;
      stream->next_in = reader->inflater->input;
      stream->avail_in = static_cast<uInt>(got);
    }
    uInt before = stream->avail_out;
    int status = inflate(stream, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      reader->stream_end = true;
    } else if (status == Z_BUF_ERROR && reader->input_end && stream->avail_out == before) {
      return -1; // the raw data ends inside the stream
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      return -1;
    }
  }
  uInt produced = room - stream->avail_out;
  reader->crc = static_cast<uint32_t>(crc32(reader->crc, static_cast<const Bytef *>(buffer), produced));
  return produced;
}

// At the declared end: the stream must end there too, and the CRC match.
int64_t FinishInflating(ZipEntryReader *reader) {
  uint8_t probe[64];
  int64_t more = Inflate(reader, probe, sizeof(probe));
  if (more != 0 || !reader->stream_end)
    return -1;
  // The raw data is read to its end: only there does the library check a
  // WinZip AES entry's authentication code.
  while (!reader->input_end) {
    zip_int64_t got =
        zip_fread(reader->file, reader->inflater->input, reader->inflater->capacity);
    if (got < 0)
      return -1;
    reader->input_end = got == 0;
  }
  return !reader->check_crc || reader->crc == reader->expected ? 0 : -1;
}

int64_t ReadFromLibrary(ZipEntryReader *reader, void *buffer, uint64_t size) {
  zip_int64_t got = zip_fread(reader->file, buffer, size);
  if (got < 0 && reader->crc_free && reader->position == reader->declared) {
    zip_error_t *error = zip_file_get_error(reader->file);
    if (zip_error_code_zip(error) != ZIP_ER_CRC)
      return got;
    if (AesCodeMatches(reader->archive, reader->index))
      return 0;
    const char *name =
        zip_get_name(reader->archive->zip, static_cast<zip_uint64_t>(reader->index), 0);
    KVT_LOG(LOG_DEBUG, 0, "Zip entry [%s] fails its authentication code",
            name != nullptr ? name : "");
  }
  return got;
}

} // namespace

ZipEntryReader *ZipEntry_Open(ZipArchive *archive, int64_t index, bool raw) {
  KVT_CHECK_POINTER(archive);
  if (index < 0 || index >= ZipArchive_GetEntryCount(archive))
    return nullptr;
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive->zip, static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
      (stat.valid & (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE)) != (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE))
    return nullptr;
  // An entry encrypted by a method the library cannot undo is refused before
  // the library is asked to open it: its own refusal then leaks what it had
  // set up for the entry (libzip 1.7), a few hundred bytes per damaged entry.
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE &&
      zip_encryption_method_supported(stat.encryption_method, 0) == 0)
    return nullptr;
  // A deflated entry read whole comes raw from the library and is inflated
  // here; any other entry as the library delivers it.
  bool inflate_here = !raw && (stat.valid & ZIP_STAT_COMP_METHOD) != 0 &&
                      stat.comp_method == ZIP_CM_DEFLATE && stat.size > 0;
  zip_file_t *file = zip_fopen_index(archive->zip, static_cast<zip_uint64_t>(index),
                                     raw || inflate_here ? ZIP_FL_COMPRESSED : 0);
  if (file == nullptr)
    return nullptr;
  // Raw data is handed on decrypted: without what encryption adds.
  uint64_t overhead = EncryptionOverhead(stat);
  uint64_t raw_size = stat.comp_size > overhead ? stat.comp_size - overhead : 0;
  ZipEntryReader *reader = NewReader(archive, index, file, raw ? raw_size : stat.size);
  if (inflate_here && !StartInflating(reader, stat)) {
    ZipEntry_Close(&reader);
    return nullptr;
  }
  // Raw data of a stored entry goes through the library's CRC check as well.
  bool stored = (stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method == ZIP_CM_STORE;
  reader->crc_free = !inflate_here && (!raw || stored) && IsAesEncrypted(stat) && stat.crc == 0;
  return reader;
}

int64_t ZipEntry_Read(ZipEntryReader *reader, void *buffer, int64_t size) {
  KVT_CHECK_POINTER(reader);
  KVT_CHECK_POINTER(buffer);
  if (size <= 0)
    return 0;
  // Never more than the entry declares: data that inflates past its size is
  // damage (or a bomb), and is refused before any of the excess is handed on.
  uint64_t left = reader->position < reader->declared ? reader->declared - reader->position : 0;
  if (left == 0) {
    if (reader->inflater != nullptr)
      return FinishInflating(reader);
    // At the declared end the data must end too; reading on lets the library
    // check the length and CRC it verifies at its own end of data.
    char probe;
    return ReadFromLibrary(reader, &probe, 1) == 0 ? 0 : -1;
  }
  uint64_t want = static_cast<uint64_t>(size) < left ? static_cast<uint64_t>(size) : left;
  int64_t got = reader->inflater != nullptr ? Inflate(reader, buffer, want)
                                            : ReadFromLibrary(reader, buffer, want);
  if (got > 0)
    reader->position += static_cast<uint64_t>(got);
  // Data that ends before its declared size is damage as well, even where
  // its CRC matches what there is.
  if (got == 0)
    return -1;
  return got;
}

bool ZipEntry_Seek(ZipEntryReader *reader, int64_t offset, int32_t origin) {
  KVT_CHECK_POINTER(reader);
  if (reader->inflater != nullptr)
    return false;
  if (origin != MZ_SEEK_SET && origin != MZ_SEEK_CUR && origin != MZ_SEEK_END)
    return false;
  static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (zip_fseek(reader->file, offset, kWhence[origin]) != 0)
    return false;
  zip_int64_t position = zip_ftell(reader->file);
  reader->position = position > 0 ? static_cast<uint64_t>(position) : 0;
  return true;
}

void ZipEntry_Close(ZipEntryReader **reader) {
  if (reader == nullptr || *reader == nullptr)
    return;
  ZipEntryReader *self = *reader;
  zip_fclose(self->file);
  if (self->inflater != nullptr)
    GiveBackInflater(self->archive, self->inflater);
  KVT_FREE(self);
  *reader = nullptr;
}

// ---- Extraction -------------------------------------------------------------

namespace {

bool IsSeparator(char ch) { return ch == '/' || ch == '\\'; }

// "C:" and the like at the start of a name.
bool HasDriveLetter(const char *text) {
  return ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
         text[1] == ':';
}

} // namespace

bool ZipFs_CheckEntryName(const char *name, char *out, int32_t size) {
  KVT_CHECK_POINTER(name);
  KVT_CHECK_POINTER(out);
  if (size <= 0)
    return false;
  out[0] = '\0';
  if (name[0] == '\0' || name[0] == '/' || HasDriveLetter(name) || strchr(name, '\\') != nullptr)
    return false;
  std::string clean;
  const char *cursor = name;
  while (*cursor) {
    const char *end = strchr(cursor, '/');
    size_t length = end ? static_cast<size_t>(end - cursor) : strlen(cursor);
    std::string segment(cursor, length);
    if (segment == "..")
      return false;
    if (!segment.empty() && segment != ".") {
      if (!clean.empty())
        clean += '/';
      clean += segment;
    }
    cursor += length;
    if (*cursor == '/')
      cursor++;
  }
  if (clean.size() + 1 > static_cast<size_t>(size))
    return false;
  memcpy(out, clean.c_str(), clean.size() + 1);
  return true;
}

bool ZipFs_CheckLinkTarget(const char *link_name, const char *target) {
  KVT_CHECK_POINTER(link_name);
  KVT_CHECK_POINTER(target);
  if (target[0] == '\0' || IsSeparator(target[0]) || HasDriveLetter(target))
    return false;
  // The folders above the link, each a real folder made by the extraction:
  // leading ".." segments may climb them. A ".." after a name is refused,
  // since that name may itself be a link and the climb would then start
  // from wherever it points.
  int32_t depth = 0;
  for (const char *p = link_name; *p; p++)
    if (*p == '/')
      depth++;
  bool named = false;
  const char *cursor = target;
  while (*cursor) {
    const char *end = cursor;
    while (*end && !IsSeparator(*end))
      end++;
    std::string segment(cursor, static_cast<size_t>(end - cursor));
    if (segment == "..") {
      if (named || depth == 0)
        return false;
      depth--;
    } else if (!segment.empty() && segment != ".") {
      named = true;
    }
    cursor = *end ? end + 1 : end;
  }
  return true;
}

namespace {

// The names earlier entries of the archive took: files and links, and
// folders (named by an entry or on the way to one).
struct TakenNames {
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> folders;
};

struct ExtractContext {
  ZipArchive *archive;
  int32_t root;
  uint32_t *error;
  TakenNames *taken;
  const ZipExtractOptions *options; // NULL: every entry, no callbacks
  std::string root_path;             // for the output paths handed to callbacks
  std::vector<std::pair<std::string, int64_t>> folder_times;
  std::vector<char> buffer; // one block for every entry: archives of many small entries
};

bool ReportProgress(ExtractContext *context, const ZipEntryInfo &info, int64_t position) {
  const ZipExtractOptions *options = context->options;
  return options == nullptr || options->on_progress == nullptr ||
         options->on_progress(options->user, &info, position);
}

// True when an entry of this checked name and kind would land on what an
// earlier entry made: a second file of the same name (the archive holds two
// different contents for it, and which one is meant cannot be told), a file
// where a folder is or the reverse, or a folder on the way that is a file.
bool ClashesWithTaken(const TakenNames &taken, const std::string &relative, int32_t kind) {
  if (taken.files.count(relative) != 0)
    return true;
  if (kind != ZIP_ENTRY_DIRECTORY && taken.folders.count(relative) != 0)
    return true;
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1))
    if (taken.files.count(relative.substr(0, slash)) != 0)
      return true;
  return false;
}

void Take(TakenNames *taken, const std::string &relative, int32_t kind) {
  for (size_t slash = relative.find('/'); slash != std::string::npos;
       slash = relative.find('/', slash + 1))
    taken->folders.insert(relative.substr(0, slash));
  if (relative.empty())
    return;
  if (kind == ZIP_ENTRY_DIRECTORY)
    taken->folders.insert(relative);
  else
    taken->files.insert(relative);
}

// The names the entries before index take, for an entry extracted alone.
void TakeEarlier(ZipArchive *archive, int64_t index, TakenNames *taken) {
  char relative[kPathBytes];
  for (int64_t earlier = 0; earlier < index; earlier++) {
    ZipEntryInfo info;
    if (ZipArchive_GetEntryInfo(archive, earlier, &info) &&
        ZipFs_CheckEntryName(info.name, relative, sizeof(relative)))
      Take(taken, relative, info.kind);
  }
}

int32_t IoFailure(uint32_t *error) {
  if (error)
    *error = Platform_GetLastError();
  return ZIP_EXTRACT_IO_ERROR;
}

// The folder part and the last name of a checked relative path.
void SplitName(const std::string &relative, std::string *folder, std::string *name) {
  size_t slash = relative.rfind('/');
  if (slash == std::string::npos) {
    folder->clear();
    *name = relative;
  } else {
    *folder = relative.substr(0, slash);
    *name = relative.substr(slash + 1);
  }
}

int32_t ExtractLink(ExtractContext *context, int64_t index, const std::string &relative) {
  // A link's data is its target text; a longer one than a path can be is damage.
  char target[kPathBytes];
  ZipEntryReader *reader = ZipEntry_Open(context->archive, index, false);
  if (reader == nullptr)
    return ZIP_EXTRACT_DATA_ERROR;
  int64_t total = 0;
  while (total < static_cast<int64_t>(sizeof(target))) {
    int64_t got =
        ZipEntry_Read(reader, target + total, static_cast<int64_t>(sizeof(target)) - total);
    if (got < 0) {
      ZipEntry_Close(&reader);
      return ZIP_EXTRACT_DATA_ERROR;
    }
    if (got == 0)
      break;
    total += got;
  }
  ZipEntry_Close(&reader);
  if (total >= static_cast<int64_t>(sizeof(target)))
    return ZIP_EXTRACT_BAD_LINK;
  target[total] = '\0';
  if (strlen(target) != static_cast<size_t>(total))
    return ZIP_EXTRACT_BAD_LINK;
  if (!ZipFs_CheckLinkTarget(relative.c_str(), target)) {
    KVT_LOG(LOG_DEBUG, 0, "Refused link [%s] -> [%s]", relative.c_str(), target);
    return ZIP_EXTRACT_BAD_LINK;
  }
  for (char *p = target; *p; p++)
    if (*p == '\\')
      *p = '/';
  std::string folder, name;
  SplitName(relative, &folder, &name);
  int32_t dir = Platform_TreeOpenDirectory(context->root, folder.c_str(), true);
  if (dir < 0)
    return IoFailure(context->error);
  bool ok = Platform_TreeCreateSymlink(dir, name.c_str(), target);
  int32_t result = ok ? ZIP_EXTRACT_OK : IoFailure(context->error);
  Platform_TreeClose(dir);
  return result;
}

int32_t ExtractFile(ExtractContext *context, int64_t index, const ZipEntryInfo &info,
                    const std::string &relative) {
  std::string folder, name;
  SplitName(relative, &folder, &name);
  int32_t dir = Platform_TreeOpenDirectory(context->root, folder.c_str(), true);
  if (dir < 0)
    return IoFailure(context->error);
  // Only the permission bits travel; set-id bits from an archive do not.
  int32_t permission =
      info.unix_mode != 0 ? static_cast<int32_t>(info.unix_mode & 0777) | 0600 : 0644;
  char temp[512];
  int32_t fd = Platform_TreeCreateTemp(dir, name.c_str(), permission, temp, sizeof(temp));
  if (fd < 0) {
    int32_t result = IoFailure(context->error);
    Platform_TreeClose(dir);
    return result;
  }
  int32_t result = ZIP_EXTRACT_OK;
  ZipEntryReader *reader = ZipEntry_Open(context->archive, index, false);
  if (reader == nullptr)
    result = ZIP_EXTRACT_DATA_ERROR;
  std::vector<char> &buffer = context->buffer;
  if (buffer.empty())
    buffer.resize(kExtractBlock);
  int64_t position = 0;
  const ZipExtractOptions *options = context->options;
  uint64_t interval = options != nullptr && options->progress_interval_ms > 0
                          ? static_cast<uint64_t>(options->progress_interval_ms)
                          : 0;
  uint64_t next_report = mz_os_ms_time() + interval;
  while (result == ZIP_EXTRACT_OK) {
    int64_t got = ZipEntry_Read(reader, buffer.data(), static_cast<int64_t>(buffer.size()));
    if (got < 0) {
      result = ZIP_EXTRACT_DATA_ERROR;
    } else if (got == 0) {
      break;
    } else if (!Platform_TreeWrite(fd, buffer.data(), got)) {
      result = IoFailure(context->error);
    } else {
      position += got;
      // The end of the entry is reported once, after its checks passed.
      if (interval > 0 && static_cast<uint64_t>(position) < info.size &&
          mz_os_ms_time() >= next_report) {
        next_report = mz_os_ms_time() + interval;
        if (!ReportProgress(context, info, position))
          result = ZIP_EXTRACT_STOPPED;
      }
    }
  }
  ZipEntry_Close(&reader);
  if (result == ZIP_EXTRACT_OK && !Platform_TreeSetTimes(fd, info.modified, info.modified))
    result = IoFailure(context->error);
  if (!Platform_TreeClose(fd) && result == ZIP_EXTRACT_OK)
    result = IoFailure(context->error);
  if (result == ZIP_EXTRACT_OK) {
    if (!Platform_TreeCommit(dir, temp, name.c_str()))
      result = IoFailure(context->error);
  } else {
    Platform_TreeDiscard(dir, temp);
  }
  Platform_TreeClose(dir);
  return result;
}

int32_t ExtractOne(ExtractContext *context, int64_t index) {
  ZipEntryInfo info;
  if (!ZipArchive_GetEntryInfo(context->archive, index, &info))
    return ZIP_EXTRACT_DATA_ERROR;
  if (context->options != nullptr && !ZipFs_MatchEntry(context->options->pattern, info.name))
    return ZIP_EXTRACT_OK;
  char relative[kPathBytes];
  if (!ZipFs_CheckEntryName(info.name, relative, sizeof(relative))) {
    KVT_LOG(LOG_DEBUG, 0, "Refused entry name [%s]", info.name);
    return ZIP_EXTRACT_BAD_NAME;
  }
  if (ClashesWithTaken(*context->taken, relative, info.kind)) {
    KVT_LOG(LOG_DEBUG, 0, "Refused entry [%s]: an earlier entry of the archive took its name",
            info.name);
    return ZIP_EXTRACT_NAME_CLASH;
  }
  Take(context->taken, relative, info.kind);
  const ZipExtractOptions *options = context->options;
  if (options != nullptr && options->on_entry != nullptr) {
    std::string output = context->root_path + "/" + relative;
    if (!options->on_entry(options->user, &info, output.c_str()))
      return ZIP_EXTRACT_STOPPED;
  }
  int32_t result = ZIP_EXTRACT_OK;
  if (info.kind == ZIP_ENTRY_DIRECTORY) {
    int32_t dir = Platform_TreeOpenDirectory(context->root, relative, true);
    if (dir < 0)
      return IoFailure(context->error);
    Platform_TreeClose(dir);
    if (relative[0] != '\0')
      context->folder_times.emplace_back(relative, info.modified);
  } else if (relative[0] == '\0') {
    return ZIP_EXTRACT_BAD_NAME;
  } else if (info.kind == ZIP_ENTRY_SYMLINK) {
    result = ExtractLink(context, index, relative);
  } else {
    result = ExtractFile(context, index, info, relative);
  }
  if (result == ZIP_EXTRACT_OK && !ReportProgress(context, info, static_cast<int64_t>(info.size)))
    result = ZIP_EXTRACT_STOPPED;
  return result;
}

// Folders get their times after their content, deepest first, so that no
// later entry moves them again.
void ApplyFolderTimes(ExtractContext *context) {
  for (auto it = context->folder_times.rbegin(); it != context->folder_times.rend(); ++it) {
    int32_t dir = Platform_TreeOpenDirectory(context->root, it->first.c_str(), false);
    if (dir < 0)
      continue;
    Platform_TreeSetTimes(dir, it->second, it->second);
    Platform_TreeClose(dir);
  }
}

int32_t WithRoot(ZipArchive *archive, const char *root, uint32_t *error,
                 int32_t (*body)(ExtractContext *, int64_t), int64_t index,
                 const ZipExtractOptions *options = nullptr) {
  KVT_CHECK_POINTER(archive);
  KVT_CHECK_POINTER(root);
  if (error)
    *error = 0;
  char expanded[kPathBytes];
  if (!Path_Expand(root, expanded, kPathBytes)) {
    if (error)
      *error = PLATFORM_ERROR_INVALID_PARAMETER;
    return ZIP_EXTRACT_IO_ERROR;
  }
  if (!File_IsDirectory(expanded) && !File_CreateDirectory(expanded, false, error))
    return ZIP_EXTRACT_IO_ERROR;
  TakenNames taken;
  ExtractContext context{archive, Platform_TreeOpenRoot(expanded), error, &taken, options,
                         expanded, {}, {}};
  while (context.root_path.size() > 1 && context.root_path.back() == '/')
    context.root_path.pop_back();
  if (context.root < 0)
    return IoFailure(error);
  int32_t result = ZIP_EXTRACT_OK;
  if (index >= 0) {
    TakeEarlier(archive, index, &taken);
    result = body(&context, index);
  } else {
    int64_t count = ZipArchive_GetEntryCount(archive);
    for (int64_t entry = 0; entry < count && result == ZIP_EXTRACT_OK; entry++)
      result = body(&context, entry);
  }
  ApplyFolderTimes(&context);
  Platform_TreeClose(context.root);
  return result;
}

} // namespace

int32_t ZipArchive_ExtractEntry(ZipArchive *archive, int64_t index, const char *root,
                                uint32_t *error) {
  if (index < 0)
    return ZIP_EXTRACT_DATA_ERROR;
  return WithRoot(archive, root, error, ExtractOne, index);
}

int32_t ZipArchive_ExtractAll(ZipArchive *archive, const char *root, uint32_t *error) {
  return WithRoot(archive, root, error, ExtractOne, -1);
}

bool ZipArchive_SetPassword(ZipArchive *archive, const char *password) {
  KVT_CHECK_POINTER(archive);
  const char *value = password != nullptr && password[0] != '\0' ? password : nullptr;
  if (zip_set_default_password(archive->zip, value) != 0)
    return false;
  OPENSSL_cleanse(archive->password.data(), archive->password.size());
  archive->password = value != nullptr ? value : "";
  return true;
}

bool ZipFs_MatchEntry(const char *pattern, const char *name) {
  KVT_CHECK_POINTER(name);
  return pattern == nullptr || String_MatchWildcardIgnoreCase(name, pattern);
}

void ZipArchive_MeasureMatching(ZipArchive *archive, const char *pattern, int64_t *count,
                                int64_t *total_bytes) {
  KVT_CHECK_POINTER(archive);
  KVT_CHECK_POINTER(count);
  KVT_CHECK_POINTER(total_bytes);
  *count = 0;
  *total_bytes = 0;
  int64_t entries = ZipArchive_GetEntryCount(archive);
  for (int64_t index = 0; index < entries; index++) {
    ZipEntryInfo info;
    if (!ZipArchive_GetEntryInfo(archive, index, &info) || !ZipFs_MatchEntry(pattern, info.name))
      continue;
    (*count)++;
    // Declared sizes come from outside: the sum saturates instead of wrapping.
    uint64_t room = static_cast<uint64_t>(INT64_MAX - *total_bytes);
    *total_bytes += info.size < room ? static_cast<int64_t>(info.size) : static_cast<int64_t>(room);
  }
}

int32_t ZipArchive_ExtractMatching(ZipArchive *archive, const char *root,
                                   const ZipExtractOptions *options, uint32_t *error) {
  KVT_CHECK_POINTER(archive);
  KVT_CHECK_POINTER(root);
  KVT_CHECK_POINTER(options);
  if (error)
    *error = 0;
  // Entries that share their data can declare far more than the archive
  // holds: the claim is held against the volume before a byte is written.
  int64_t count = 0;
  int64_t total = 0;
  ZipArchive_MeasureMatching(archive, options->pattern, &count, &total);
  char expanded[kPathBytes];
  uint64_t free_bytes = 0;
  if (Path_Expand(root, expanded, kPathBytes) && Platform_GetDiskFreeBytes(expanded, &free_bytes) &&
      static_cast<uint64_t>(total) > free_bytes) {
    KVT_LOG(LOG_DEBUG, 0, "Entries declare %lld bytes, the volume of [%s] has %llu free",
            static_cast<long long>(total), root, static_cast<unsigned long long>(free_bytes));
    if (error)
      *error = PLATFORM_ERROR_DISK_FULL;
    return ZIP_EXTRACT_NO_SPACE;
  }
  return WithRoot(archive, root, error, ExtractOne, -1, options);
}
