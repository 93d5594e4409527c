// Zip archives over the file layer. The zip library (libzip) reaches the
// disk only through a file stream of our own (the mz_stream_os_* functions,
// a File underneath), so archive access gets the same "~" expansion,
// normalisation and open retries as every other file access. Around it:
// the small file-system helpers the extraction uses (mz_os_*, mz_path_*),
// an archive reader (ZipArchive_*) and a safe extractor.
//
// The helpers and the stream answer with the zip layer's error codes below;
// the system's error number behind a stream failure stays in the stream.
#pragma once

#include <cstdint>

enum ZipFsError : int32_t {
  MZ_OK = 0,
  MZ_PARAM_ERROR = -102,
  MZ_INTERNAL_ERROR = -104, // every failure of the file layer
  MZ_EXIST_ERROR = -107,    // only from mz_os_is_dir
  MZ_OPEN_ERROR = -111,
  MZ_SEEK_ERROR = -113,
  MZ_TELL_ERROR = -114,
  MZ_READ_ERROR = -115,
  MZ_WRITE_ERROR = -116,
};

// Open mode bits of mz_stream_os_open.
enum ZipFsOpenMode : int32_t {
  MZ_OPEN_MODE_READ = 0x01,
  MZ_OPEN_MODE_WRITE = 0x02,
  MZ_OPEN_MODE_READWRITE = 0x03,
  MZ_OPEN_MODE_APPEND = 0x04,
  MZ_OPEN_MODE_CREATE = 0x08,
};

// Seek origins of mz_stream_os_seek.
enum ZipFsSeekOrigin : int32_t {
  MZ_SEEK_SET = 0,
  MZ_SEEK_CUR = 1,
  MZ_SEEK_END = 2,
};

// The code page that asks mz_os_utf8_string_create for a conversion.
constexpr int32_t MZ_ENCODING_UTF8 = 65001;

// ---- File-system helpers (paths are UTF-8) ----------------------------------

int32_t mz_os_make_dir(const char *path);
int32_t mz_os_file_exists(const char *path);
// MZ_OK only for a directory itself; a link to one is MZ_EXIST_ERROR.
int32_t mz_os_is_dir(const char *path);
int32_t mz_os_make_symlink(const char *path, const char *target_path);
// Milliseconds on the monotonic clock.
uint64_t mz_os_ms_time();
int32_t mz_os_set_file_attribs(const char *path, uint32_t attributes);
// Seconds since 1970 (UTC); 0 stands for the first second of 1970.
int32_t mz_os_set_file_date(const char *path, int64_t modified_date, int64_t accessed_date,
                            int64_t creation_date);
int32_t mz_os_unlink(const char *path);
// For MZ_ENCODING_UTF8: a heap copy of a Windows-1252 text as UTF-8; for any
// other code page NULL. Freed by mz_os_utf8_string_delete.
uint8_t *mz_os_utf8_string_create(const char *string, int32_t encoding);
void mz_os_utf8_string_delete(uint8_t **string);
// Cuts the name part in place; MZ_INTERNAL_ERROR when there is none.
int32_t mz_path_remove_filename(char *path);
// "~" expansion and normalisation into output.
int32_t mz_path_resolve(const char *path, char *output, int32_t max_output);

// ---- File stream ------------------------------------------------------------

struct File;
struct ZipOsStream;

// The stream's operation table, in the zip layer's slot order.
struct ZipOsStreamVtbl {
  int32_t (*open)(void *stream, const char *path, int32_t mode);
  int32_t (*is_open)(void *stream);
  int32_t (*read)(void *stream, void *buf, int32_t size);
  int32_t (*write)(void *stream, const void *buf, int32_t size);
  int64_t (*tell)(void *stream);
  int32_t (*seek)(void *stream, int64_t offset, int32_t origin);
  int32_t (*close)(void *stream);
  int32_t (*error)(void *stream);
  void *(*create)();
  void (*destroy)(void **stream);
  int32_t (*get_prop_int64)(void *stream, int32_t prop, int64_t *value);
  int32_t (*set_prop_int64)(void *stream, int32_t prop, int64_t value);
};

struct ZipOsStream {
  const ZipOsStreamVtbl *vtbl;
  void *base;         // always NULL here
  File *file;         // the open file, or NULL
  int32_t last_error; // the File's last error after a failed operation
};

void *mz_stream_os_create();
void mz_stream_os_delete(void **stream);
int32_t mz_stream_os_open(void *stream, const char *path, int32_t mode);
int32_t mz_stream_os_is_open(void *stream);
int32_t mz_stream_os_read(void *stream, void *buf, int32_t size);
int32_t mz_stream_os_write(void *stream, const void *buf, int32_t size);
int64_t mz_stream_os_tell(void *stream);
int32_t mz_stream_os_seek(void *stream, int64_t offset, int32_t origin);
int32_t mz_stream_os_close(void *stream);
int32_t mz_stream_os_error(void *stream);
const ZipOsStreamVtbl *mz_stream_os_get_interface();

// ---- Archive reader ---------------------------------------------------------
//
// Entry names are UTF-8: names the archive marks as UTF-8 (or carries in a
// Unicode-path extra field) as they stand, every other name read as
// Windows-1252. Archives of any size (zip64) are read.

struct ZipArchive;

enum ZipEntryKind : int32_t {
  ZIP_ENTRY_FILE = 0,
  ZIP_ENTRY_DIRECTORY = 1,
  ZIP_ENTRY_SYMLINK = 2,
};

struct ZipEntryInfo {
  char name[1024];          // UTF-8
  int32_t kind;             // ZipEntryKind
  uint64_t size;            // uncompressed bytes
  uint64_t compressed_size; // stored bytes
  int32_t compression;      // 0 stored, 8 deflate, ...
  uint32_t crc;
  int64_t modified;   // seconds since 1970, UTC
  uint32_t unix_mode; // permission and type bits when the archive has them, else 0
};

// NULL on failure, with the system's error number (file layer) or 13 (not
// a zip archive or damaged) in *error when given.
ZipArchive *ZipArchive_Open(const char *path, uint32_t *error);
// The same over an archive in memory. The block is read where it stands,
// never copied: it must outlive the archive and stay unchanged.
ZipArchive *ZipArchive_OpenMemory(const void *data, int64_t length, uint32_t *error);
void ZipArchive_Close(ZipArchive **archive);
int64_t ZipArchive_GetEntryCount(ZipArchive *archive);
// False for an index out of range or a name that does not fit.
bool ZipArchive_GetEntryInfo(ZipArchive *archive, int64_t index, ZipEntryInfo *info);
// The index of the entry with this UTF-8 name, or -1.
int64_t ZipArchive_Locate(ZipArchive *archive, const char *name);
// The same with names compared ignoring ASCII case (the first match).
int64_t ZipArchive_LocateIgnoreCase(ZipArchive *archive, const char *name);

// Reading one entry. raw delivers the stored bytes unchanged (a deflated
// entry stays deflated), for serving pre-compressed content as it is; an
// encrypted entry comes decrypted either way.
struct ZipEntryReader;
ZipEntryReader *ZipEntry_Open(ZipArchive *archive, int64_t index, bool raw);
// Bytes read (0 at the end), or -1 on a damaged entry (a wrong CRC included).
int64_t ZipEntry_Read(ZipEntryReader *reader, void *buffer, int64_t size);
// Only for entries stored uncompressed (or read raw); origin as MZ_SEEK_*.
bool ZipEntry_Seek(ZipEntryReader *reader, int64_t offset, int32_t origin);
void ZipEntry_Close(ZipEntryReader **reader);

// ---- Extraction -------------------------------------------------------------
//
// Extracts below root (created when missing). Every entry name is checked
// first: a name that is absolute, has a drive letter, a "\" or a ".."
// segment is refused. Files are written beside their final name and renamed
// into place, and every folder on the way is opened without following
// links, so nothing is ever written through a link that already exists.
// Link entries are made only when their target is relative and stays below
// root; others are refused. Files get the entry's modification time.
// An entry whose name an earlier entry of the archive already took (a second
// file of that name, a file where a folder is, a folder on its way that is a
// file) is refused, so the result never depends on which one came last. No
// file grows past the size its entry declares.

enum ZipExtractResult : int32_t {
  ZIP_EXTRACT_OK = 0,
  ZIP_EXTRACT_BAD_NAME = 1,   // the name would leave the root
  ZIP_EXTRACT_BAD_LINK = 2,   // a link target absolute or outside the root
  ZIP_EXTRACT_IO_ERROR = 3,   // writing failed (system error in *error)
  ZIP_EXTRACT_DATA_ERROR = 4, // the entry's data is damaged (or inflates past its size)
  ZIP_EXTRACT_NAME_CLASH = 5, // an earlier entry took the name, or made a file of a folder on its way
  ZIP_EXTRACT_STOPPED = 6,    // an entry or progress callback answered false
  ZIP_EXTRACT_NO_SPACE = 7,   // the entries declare more bytes than the volume has free (error 112)
};

// True when the entry name stays below the root; the cleaned relative path
// ("." and empty segments dropped) goes to out.
bool ZipFs_CheckEntryName(const char *name, char *out, int32_t size);
// True when a link at link_name (a checked relative path) with this target
// resolves below the root.
bool ZipFs_CheckLinkTarget(const char *link_name, const char *target);

int32_t ZipArchive_ExtractEntry(ZipArchive *archive, int64_t index, const char *root,
                                uint32_t *error);
// Extracts every entry; stops at the first failure and returns it.
int32_t ZipArchive_ExtractAll(ZipArchive *archive, const char *root, uint32_t *error);

// The password for encrypted entries (traditional PKWARE and WinZip AES);
// NULL or empty: none.
bool ZipArchive_SetPassword(ZipArchive *archive, const char *password);

// True when the entry name matches the wildcard pattern ('*' for any run of
// characters), ASCII case ignored. A NULL pattern matches every name.
bool ZipFs_MatchEntry(const char *pattern, const char *name);

// The entries whose names match and the sum of their declared sizes.
void ZipArchive_MeasureMatching(ZipArchive *archive, const char *pattern, int64_t *count,
                                int64_t *total_bytes);

// Called before an entry is written, with the path it is written to; false
// stops the extraction.
typedef bool (*ZipExtractEntryFunc)(void *user, const ZipEntryInfo *info, const char *output_path);
// Called while an entry is written, at most once per interval, and once at
// its end (position == info->size); position counts the bytes written of
// it. False stops the extraction (the entry being written is dropped).
typedef bool (*ZipExtractProgressFunc)(void *user, const ZipEntryInfo *info, int64_t position);

struct ZipExtractOptions {
  const char *pattern; // NULL: every entry
  void *user;
  ZipExtractEntryFunc on_entry;       // may be NULL
  ZipExtractProgressFunc on_progress; // may be NULL
  int32_t progress_interval_ms;
};

// Extracts the matching entries with every check of ZipArchive_ExtractAll.
// Before anything is written, the matching entries' declared sizes are held
// against the free space of root's volume. Folders of the archive get their
// entries' times once their content is in place.
int32_t ZipArchive_ExtractMatching(ZipArchive *archive, const char *root,
                                   const ZipExtractOptions *options, uint32_t *error);
