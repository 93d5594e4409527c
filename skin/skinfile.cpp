// The skin archive and its files. The module state (one skin per process) is
// written only while the main thread selects or unloads the skin; readers on
// any thread only read it. Each open SkinFile holds its own zip reader over
// the one in-memory archive, so open files never share reader state; a
// closed file hands its reader back to a small pool under a lock, so that
// the next file does not parse the archive's directory again.
#include "skin/skinfile.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "core/core.h"
#include "core/executable.h"
#include "core/file.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "core/stream.h"
#include "core/zipfs.h"

static const char kModule[] = "skin/skinfile";

namespace {

// Codes of the zip layer in the log lines.
constexpr int32_t kZipEndOfList = -100; // no entry of that name
constexpr int32_t kZipReadError = MZ_READ_ERROR;
constexpr int32_t kZipOpenError = MZ_OPEN_ERROR;
constexpr int32_t kDeflate = 8;
constexpr int32_t kInvalidData = 13; // the system's "data is invalid"
constexpr int32_t kGzipHeaderSize = 10;
constexpr int32_t kGzipTrailerSize = 8;
// Readers kept open between files; beyond that, a closed file's reader goes.
constexpr size_t kSpareArchives = 8;

enum GzipPhase : int32_t {
  PHASE_HEADER = 0, // gzip header due
  PHASE_BODY = 1,
  PHASE_DONE = 2,
};

struct SkinState {
  char path[SKINFILE_PATH_SIZE];
  bool disk_mode;
  uint8_t *data; // the deciphered store: a zip archive
  int32_t length;
  // Readers over data that no file holds. The generation changes when the
  // skin is unloaded, so that a reader of an earlier store never returns.
  std::mutex spare_lock;
  std::vector<ZipArchive *> spare;
  uint64_t generation;
};

SkinState g_skin;

} // namespace

struct SkinFile {
  ClassObject header;
  ClassInfo info;
  Stream stream;
  // The open zip reader (archive and entry) or the open File; both NULL
  // while closed.
  ZipArchive *archive;
  uint64_t archive_generation; // the skin's generation the reader was taken in
  bool archive_damaged;        // a read failed: the reader is not kept for others
  ZipEntryReader *entry_reader;
  File *disk_file;
  int64_t entry_index;
  ZipEntryInfo entry;
  bool has_entry;
  double modified;
  int64_t size;
  int64_t position; // bytes delivered since the entry was opened
  // Header or trailer bytes that did not fit the caller's buffer.
  uint8_t pending[kGzipHeaderSize];
  int32_t pending_count;
  int32_t pending_read;
  int32_t phase;
  bool accept_gzip;
  bool serve_gzip;
  char log_name[SKINFILE_PATH_SIZE];
};

namespace {

bool Slot_Read(void *self, void *buffer, int32_t length, int32_t *got);
bool Slot_Seek(void *self, int64_t offset, int32_t origin);
bool Slot_GetSize(void *self, int64_t *size);
bool Slot_IsOpen(void *self);
bool Slot_Close(void *self);

const StreamInterface kSkinFileInterface = {
    .Peek = nullptr,
    .Write = nullptr,
    .WriteAsync = nullptr,
    .Read = Slot_Read,
    .ReadAsync = nullptr,
    .Seek = Slot_Seek,
    .Flush = nullptr,
    .Tell = nullptr,
    .GetSize = Slot_GetSize,
    .IsOpen = Slot_IsOpen,
    .Close = Slot_Close,
};

SkinFile *Self(void *object) {
  KVT_CHECK_CLASS(object, SKINFILE_CLASS_ID);
  return static_cast<SkinFile *>(object);
}

// ---- Logging ----------------------------------------------------------------

void LogSink(void *context, const char *format, ...) {
  (void)context;
  va_list args;
  va_start(args, format);
  Debug_LogV(LOG_DEBUG, kModule, __LINE__, 0, true, format, args);
  va_end(args);
}

// A progress line: only when the "SkinFile" category is enabled.
void Trace(SkinFile *file, const char *format, ...) {
  if (!Class_InfoIsLogEnabled(&file->info, 0)) return;
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&file->info, 0, format, args);
  va_end(args);
}

// An error line: always.
void Report(SkinFile *file, const char *format, ...) {
  va_list args;
  va_start(args, format);
  Class_InfoPrintV(&file->info, 0, format, args);
  va_end(args);
}

void SetLogName(SkinFile *file, const char *name) {
  String_Copy(file->log_name, name != nullptr ? name : "", sizeof(file->log_name));
  file->info.sub_name = file->log_name[0] != '\0' ? file->log_name : nullptr;
}

// ---- Names on disk ----------------------------------------------------------

// The disk path of a name: the skin directory plus the name, only when the
// name stays inside the directory and no part of it below the directory is a
// symbolic link. A "\" counts as a separator.
bool DiskPath(const char *name, char *out, int32_t size) {
  out[0] = '\0';
  std::string slashed(name);
  for (char &ch : slashed)
    if (ch == '\\') ch = '/';
  char clean[SKINFILE_PATH_SIZE];
  if (!ZipFs_CheckEntryName(slashed.c_str(), clean, sizeof(clean)) || clean[0] == '\0')
    return false;
  std::string path = std::string(g_skin.path) + clean;
  if (path.size() + 1 > static_cast<size_t>(size)) return false;
  // Each part below the skin directory, the last one included.
  size_t base = strlen(g_skin.path);
  for (size_t at = base; at <= path.size(); at++) {
    if (at != path.size() && path[at] != '/') continue;
    if (File_IsSymlink(path.substr(0, at).c_str())) return false;
  }
  memcpy(out, path.c_str(), path.size() + 1);
  return true;
}

// ---- Opening ----------------------------------------------------------------

bool OpenFromDisk(SkinFile *file, const char *name) {
  file->serve_gzip = false;
  Trace(file, "Opening from disk");
  char path[SKINFILE_PATH_SIZE];
  if (!DiskPath(name, path, sizeof(path)) || !File_Exists(path)) {
    Trace(file, "Cannot find %s", name);
    return false;
  }
  file->disk_file = File_Create();
  File_SetRetries(file->disk_file, 1);
  if (!File_Open(file->disk_file, path,
                 FILE_MODE_READ | FILE_MODE_SHARED_READ | FILE_MODE_NO_FOLLOW)) {
    Trace(file, "Cannot open %s", path);
    return false;
  }
  SetLogName(file, File_GetPath(file->disk_file));
  double seconds = 0;
  file->modified = File_GetModifiedTimeOpen(file->disk_file, &seconds) ? seconds : 0;
  int64_t size = 0;
  file->size = File_GetSize(file->disk_file, &size) ? size : 0;
  return true;
}

ZipArchive *OpenArchive(uint32_t *error) {
  if (g_skin.data != nullptr) return ZipArchive_OpenMemory(g_skin.data, g_skin.length, error);
  return ZipArchive_Open(g_skin.path, error);
}

// A reader of the skin's archive that no other file holds: a spare one, or
// a new one.
ZipArchive *TakeArchive(uint64_t *generation, uint32_t *error) {
  {
    std::lock_guard<std::mutex> hold(g_skin.spare_lock);
    *generation = g_skin.generation;
    if (!g_skin.spare.empty()) {
      ZipArchive *archive = g_skin.spare.back();
      g_skin.spare.pop_back();
      return archive;
    }
  }
  return OpenArchive(error);
}

// Keeps a reader for the next file when it is sound, of the skin still
// selected (over its in-memory store) and the pool has room; else closes it.
void GiveBackArchive(ZipArchive **archive, uint64_t generation, bool damaged) {
  if (*archive == nullptr) return;
  if (!damaged) {
    std::lock_guard<std::mutex> hold(g_skin.spare_lock);
    if (generation == g_skin.generation && g_skin.data != nullptr &&
        g_skin.spare.size() < kSpareArchives) {
      g_skin.spare.push_back(*archive);
      *archive = nullptr;
      return;
    }
  }
  ZipArchive_Close(archive);
}

// Closes every spare reader; readers still held are closed when given back.
void DropSpareArchives() {
  std::vector<ZipArchive *> spare;
  {
    std::lock_guard<std::mutex> hold(g_skin.spare_lock);
    g_skin.generation++;
    spare.swap(g_skin.spare);
  }
  for (ZipArchive *archive : spare) ZipArchive_Close(&archive);
}

bool OpenFromZip(SkinFile *file, const char *name) {
  file->serve_gzip = file->accept_gzip;
  Trace(file, "Opening from zip");
  uint32_t error = 0;
  file->archive_damaged = false;
  file->archive = TakeArchive(&file->archive_generation, &error);
  if (file->archive == nullptr) {
    Report(file, "Unable to open zip for read (%d)", static_cast<int32_t>(error));
    return false;
  }
  file->entry_index = ZipArchive_LocateIgnoreCase(file->archive, name);
  if (file->entry_index < 0) {
    Trace(file, "Cannot locate (%s %d)", name, kZipEndOfList);
    return false;
  }
  if (!ZipArchive_GetEntryInfo(file->archive, file->entry_index, &file->entry)) {
    Trace(file, "Cannot get entry info (%d)", kZipReadError);
    return false;
  }
  if (file->entry.kind == ZIP_ENTRY_DIRECTORY) {
    Trace(file, "Cannot open entry (%d)", kZipReadError);
    return false;
  }
  file->has_entry = true;
  SetLogName(file, file->entry.name);
  file->modified = static_cast<double>(file->entry.modified);
  // Only deflate data becomes a gzip body. (An enciphered entry does not
  // open at all, raw or not: the reader has no password.)
  if (file->entry.compression != kDeflate) file->serve_gzip = false;
  file->size = file->serve_gzip
                   ? static_cast<int64_t>(file->entry.compressed_size) + SKINFILE_GZIP_FRAMING
                   : static_cast<int64_t>(file->entry.size);
  file->phase = file->serve_gzip ? PHASE_HEADER : PHASE_BODY;
  file->entry_reader = ZipEntry_Open(file->archive, file->entry_index, file->serve_gzip);
  if (file->entry_reader == nullptr) {
    Report(file, "Failed to read entry in zip (%d)", kZipOpenError);
    file->archive_damaged = true;
    return false;
  }
  return true;
}

// ---- Reading ----------------------------------------------------------------

void PutLe32(uint8_t *out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
  out[2] = static_cast<uint8_t>(value >> 16);
  out[3] = static_cast<uint8_t>(value >> 24);
}

// RFC 1952 member header: deflate, no flags, the modification time (0 when
// it does not fit 32 bits: "no time"), no extra flags, operating system 0.
void GzipHeader(const SkinFile *file, uint8_t *out) {
  static const uint8_t kStart[4] = {0x1f, 0x8b, 0x08, 0x00};
  memcpy(out, kStart, sizeof(kStart));
  int64_t seconds = file->entry.modified;
  PutLe32(out + 4, seconds >= 0 && seconds <= INT64_C(0xffffffff) ? static_cast<uint32_t>(seconds)
                                                                   : 0);
  out[8] = 0;
  out[9] = 0;
}

// The CRC-32 of the uncompressed data and its size modulo 2^32.
void GzipTrailer(const SkinFile *file, uint8_t *out) {
  PutLe32(out, file->entry.crc);
  PutLe32(out + 4, static_cast<uint32_t>(file->entry.size & 0xffffffffu));
}

// Frame bytes (header or trailer): to the buffer when all fit, else through
// the pending buffer, handing out what fits.
int32_t PutFrame(SkinFile *file, const uint8_t *frame, int32_t count, uint8_t *out, int32_t room) {
  if (room >= count) {
    memcpy(out, frame, static_cast<size_t>(count));
    return count;
  }
  memcpy(file->pending, frame, static_cast<size_t>(count));
  file->pending_count = count;
  file->pending_read = room;
  memcpy(out, frame, static_cast<size_t>(room));
  return room;
}

int32_t ReadZip(SkinFile *file, uint8_t *out, int32_t room) {
  int32_t got = 0;
  if (file->phase == PHASE_HEADER) {
    uint8_t header[kGzipHeaderSize];
    GzipHeader(file, header);
    file->phase = PHASE_BODY;
    got = PutFrame(file, header, kGzipHeaderSize, out, room);
    if (got < kGzipHeaderSize) return got;
  }
  if (file->phase != PHASE_BODY || got == room) return got;
  int64_t read = ZipEntry_Read(file->entry_reader, out + got, room - got);
  if (read > 0) return got + static_cast<int32_t>(read);
  file->phase = PHASE_DONE;
  if (read < 0) {
    // A damaged entry (a wrong CRC included): no trailer after it.
    Stream_SetLastError(&file->stream, kInvalidData);
    file->archive_damaged = true;
    return got;
  }
  if (!file->serve_gzip) return got;
  uint8_t trailer[kGzipTrailerSize];
  GzipTrailer(file, trailer);
  return got + PutFrame(file, trailer, kGzipTrailerSize, out + got, room - got);
}

bool ReadAny(SkinFile *file, void *buffer, int32_t length, int32_t *got) {
  *got = 0;
  if (length <= 0 || (file->disk_file == nullptr && file->entry_reader == nullptr)) return false;
  auto *out = static_cast<uint8_t *>(buffer);
  if (file->pending_read < file->pending_count) {
    int32_t waiting = file->pending_count - file->pending_read;
    int32_t count = waiting < length ? waiting : length;
    memcpy(out, file->pending + file->pending_read, static_cast<size_t>(count));
    file->pending_read += count;
    *got = count;
  } else if (file->disk_file != nullptr) {
    File_Read(file->disk_file, out, length, got);
  } else {
    *got = ReadZip(file, out, length);
  }
  file->position += *got;
  bool complete = *got == 0;
  Trace(file, "Read %s(%d)", complete ? "complete " : "", *got);
  return !complete;
}

// Puts the entry back at its first byte by opening it again.
bool RewindEntry(SkinFile *file) {
  ZipEntry_Close(&file->entry_reader);
  file->entry_reader = ZipEntry_Open(file->archive, file->entry_index, file->serve_gzip);
  file->pending_count = 0;
  file->pending_read = 0;
  file->position = 0;
  file->phase = file->serve_gzip ? PHASE_HEADER : PHASE_BODY;
  if (file->entry_reader == nullptr) {
    Report(file, "Failed to read entry in zip (%d)", kZipOpenError);
    file->archive_damaged = true;
    return false;
  }
  return true;
}

// ---- Stream slots -----------------------------------------------------------

bool Slot_Read(void *self, void *buffer, int32_t length, int32_t *got) {
  return SkinFile_Read(Self(self), buffer, length, got);
}

bool Slot_Seek(void *self, int64_t offset, int32_t origin) {
  return SkinFile_Seek(Self(self), offset, origin);
}

bool Slot_GetSize(void *self, int64_t *size) {
  SkinFile *file = Self(self);
  *size = SkinFile_GetSize(file);
  return file->disk_file != nullptr || file->entry_reader != nullptr;
}

bool Slot_IsOpen(void *self) {
  SkinFile *file = Self(self);
  return file->disk_file != nullptr || file->archive != nullptr;
}

bool Slot_Close(void *self) { return SkinFile_Close(Self(self)); }

void Destroy(void *object_address) {
  auto **address = static_cast<SkinFile **>(object_address);
  SkinFile *file = *address;
  SkinFile_Close(file);
  KVT_FREE(file);
  *address = nullptr;
}

} // namespace

// ---- The skin ---------------------------------------------------------------

bool SkinFile_SetSkinPath(const char *path) {
  KVT_CHECK_POINTER(path);
  if (g_skin.path[0] != '\0') return false;
  char resolved[SKINFILE_PATH_SIZE];
  if (path[0] == '\0' || !File_ResolveSymlink(path, resolved, sizeof(resolved)) ||
      !File_Exists(resolved))
    return false;
  bool disk_mode = File_IsDirectoryNoFollow(resolved);
  if (!Path_Normalize(resolved, sizeof(resolved), disk_mode)) return false;
  uint8_t *data = nullptr;
  int32_t length = 0;
  if (!disk_mode) {
    if (!Executable_ReadSkinStore(resolved, &data, &length)) return false;
    // The store must hold a zip archive; the reader is only a test here.
    uint32_t error = 0;
    ZipArchive *archive = ZipArchive_OpenMemory(data, length, &error);
    if (archive == nullptr) {
      Executable_FreeSkinStore(resolved, &data, &length);
      return false;
    }
    ZipArchive_Close(&archive);
  }
  String_Copy(g_skin.path, resolved, sizeof(g_skin.path));
  g_skin.disk_mode = disk_mode;
  g_skin.data = data;
  g_skin.length = length;
  return true;
}

bool SkinFile_IsSkinLoaded() { return g_skin.path[0] != '\0'; }

bool SkinFile_Unload() {
  DropSpareArchives();
  if (g_skin.data != nullptr) Executable_FreeSkinStore(g_skin.path, &g_skin.data, &g_skin.length);
  g_skin.data = nullptr;
  g_skin.length = 0;
  g_skin.path[0] = '\0';
  g_skin.disk_mode = false;
  return true;
}

const char *SkinFile_GetSkinPath() { return g_skin.path; }

bool SkinFile_IsDiskMode() { return g_skin.path[0] != '\0' && g_skin.disk_mode; }

bool SkinFile_Exists(const char *name) {
  KVT_CHECK_POINTER(name);
  if (g_skin.path[0] == '\0') return false;
  SkinFile *file = SkinFile_Create();
  bool found = false;
  if (g_skin.disk_mode) {
    Trace(file, "Searching on disk (%s)", name);
    char path[SKINFILE_PATH_SIZE];
    found = DiskPath(name, path, sizeof(path)) && File_Exists(path);
  } else {
    Trace(file, "Searching in zip (%s)", name);
    uint32_t error = 0;
    uint64_t generation = 0;
    ZipArchive *archive = TakeArchive(&generation, &error);
    if (archive == nullptr) {
      Report(file, "Unable to open zip for read (%d)", static_cast<int32_t>(error));
    } else {
      found = ZipArchive_LocateIgnoreCase(archive, name) >= 0;
      GiveBackArchive(&archive, generation, false);
    }
  }
  SkinFile_Release(&file);
  return found;
}

// ---- Skin files -------------------------------------------------------------

SkinFile *SkinFile_Create() {
  SkinFile *file = KVT_CLASS_CREATE(SkinFile, SKINFILE_CLASS_ID, Destroy);
  file->info.object = file;
  file->info.class_name = "SkinFile";
  file->info.sub_name = nullptr;
  file->info.log_level = -1;
  file->info.output_context = file;
  file->info.output = LogSink;
  file->stream.self = file;
  file->stream.ops = &kSkinFileInterface;
  file->entry_index = -1;
  file->phase = PHASE_HEADER;
  return file;
}

bool SkinFile_Release(SkinFile **file) { return KVT_RELEASE_CLASS(file, SKINFILE_CLASS_ID); }

void SkinFile_SetAcceptGzip(SkinFile *file, bool accept) {
  KVT_CHECK_CLASS(file, SKINFILE_CLASS_ID);
  file->accept_gzip = accept;
}

bool SkinFile_Open(SkinFile *file, const char *name) {
  KVT_CHECK_CLASS(file, SKINFILE_CLASS_ID);
  KVT_CHECK_POINTER(name);
  bool closed = file->disk_file == nullptr && file->archive == nullptr;
  if (!closed)
    KVT_ABORT("Assertion failed (%s) Already open", "SkinFile->ContentHandle == NULL");
  SetLogName(file, name);
  file->pending_count = 0;
  file->pending_read = 0;
  file->position = 0;
  file->modified = 0;
  file->size = 0;
  bool ok = g_skin.path[0] != '\0' &&
            (g_skin.disk_mode ? OpenFromDisk(file, name) : OpenFromZip(file, name));
  if (!ok) SkinFile_Close(file);
  return ok;
}

bool SkinFile_Close(SkinFile *file) {
  KVT_CHECK_CLASS(file, SKINFILE_CLASS_ID);
  if (file->disk_file == nullptr && file->archive == nullptr) return true;
  Trace(file, "Closed");
  if (file->disk_file != nullptr) {
    File_Close(file->disk_file);
    File_Delete(&file->disk_file);
  }
  ZipEntry_Close(&file->entry_reader);
  GiveBackArchive(&file->archive, file->archive_generation, file->archive_damaged);
  file->archive_damaged = false;
  file->has_entry = false;
  file->entry_index = -1;
  file->pending_count = 0;
  file->pending_read = 0;
  file->phase = PHASE_HEADER;
  SetLogName(file, "");
  return true;
}

bool SkinFile_Read(SkinFile *file, void *buffer, int32_t length, int32_t *got) {
  KVT_CHECK_CLASS(file, SKINFILE_CLASS_ID);
  KVT_CHECK_POINTER(buffer);
  KVT_CHECK_POINTER(got);
  return ReadAny(file, buffer, length, got);
}

bool SkinFile_Seek(SkinFile *file, int64_t offset, int32_t origin) {
  KVT_CHECK_CLASS(file, SKINFILE_CLASS_ID);
  if (file->disk_file != nullptr) return File_Seek(file->disk_file, offset, origin);
  if (file->entry_reader == nullptr && file->archive == nullptr) return false;
  if (origin != STREAM_SEEK_SET) {
    Report(file, "Cannot seek from origin (%lli:%d)", static_cast<long long>(offset), origin);
    return false;
  }
  if (offset < 0) return false;
  // The data can only be read forward: a target behind the position starts
  // the entry over.
  if (offset < file->position && !RewindEntry(file)) return false;
  uint8_t chunk[SKINFILE_SEEK_CHUNK];
  while (file->position < offset) {
    int64_t left = offset - file->position;
    int32_t want = left < SKINFILE_SEEK_CHUNK ? static_cast<int32_t>(left) : SKINFILE_SEEK_CHUNK;
    int32_t got = 0;
    if (!ReadAny(file, chunk, want, &got)) break;
  }
  return true;
}

int64_t SkinFile_GetSize(SkinFile *file) {
  KVT_CHECK_CLASS(file, SKINFILE_CLASS_ID);
  return file->size;
}

double SkinFile_GetModifiedTime(SkinFile *file) {
  KVT_CHECK_CLASS(file, SKINFILE_CLASS_ID);
  return file->modified;
}

Stream *SkinFile_GetStream(SkinFile *file) {
  KVT_CHECK_CLASS(file, SKINFILE_CLASS_ID);
  return &file->stream;
}

bool SkinFile_IsGzipEncoded(SkinFile *file) {
  KVT_CHECK_CLASS(file, SKINFILE_CLASS_ID);
  return file->has_entry && file->serve_gzip;
}

bool SkinFile_GetGzipSize(SkinFile *file, int64_t *size) {
  KVT_CHECK_CLASS(file, SKINFILE_CLASS_ID);
  KVT_CHECK_POINTER(size);
  *size = 0;
  if (!file->has_entry) return false;
  *size = static_cast<int64_t>(file->entry.compressed_size) +
          (file->serve_gzip ? SKINFILE_GZIP_FRAMING : 0);
  return true;
}

bool SkinFile_GetUncompressedSize(SkinFile *file, int64_t *size) {
  KVT_CHECK_CLASS(file, SKINFILE_CLASS_ID);
  KVT_CHECK_POINTER(size);
  *size = 0;
  if (!file->has_entry) return false;
  *size = static_cast<int64_t>(file->entry.size);
  return true;
}

void SkinFile_SetLogName(SkinFile *file, const char *name) {
  KVT_CHECK_CLASS(file, SKINFILE_CLASS_ID);
  SetLogName(file, name);
}
