// The skin archive: where the skin (pages, scripts, images, configurations,
// localisation tables, workflows) comes from, and the files it is read
// through.
//
// A skin is either a directory on disk or a zip archive carried as an
// enciphered skin store by an executable (or any other file). The store is
// deciphered into memory once, when the skin is selected; every open file
// then runs its own zip reader over that one block, never a copy of it.
//
// An open skin file is a counted object, SkinFile, that is also a Stream
// (read, seek, size, is-open, close). With gzip accepted, a deflated archive
// entry is handed out as a complete gzip file (RFC 1952): a 10-byte header,
// the entry's deflate data exactly as stored, and the CRC-32 and length
// trailer, so pages are served compressed without inflating and
// recompressing them.
//
// Names come from URLs. On disk a name must stay inside the skin directory
// after normalisation (no ".." segment, no rooted name) and no part of it
// may be a symbolic link; anything else is not found. In the archive names
// are matched ignoring (ASCII) case.
//
// The skin is selected once during start-up and unloaded at shut-down, both
// on the main thread. Any thread may then create, open and read its own
// SkinFile; a SkinFile itself is used by one thread at a time.
#pragma once

#include <cstdint>

struct Stream;

enum : uint32_t { SKINFILE_CLASS_ID = 0xe5e0fcce };

enum : int32_t {
  SKINFILE_PATH_SIZE = 1024, // the skin path and a file's log name
  SKINFILE_GZIP_FRAMING = 18, // gzip header (10) and trailer (8) around the deflate data
  SKINFILE_SEEK_CHUNK = 8192, // bytes dropped per read while seeking in the archive
};

// ---- The skin ---------------------------------------------------------------

// Selects the skin: a directory, or a file that carries a skin store whose
// deciphered contents open as a zip archive. Links in path are resolved
// first. False when a skin is already selected or the path is unusable.
bool SkinFile_SetSkinPath(const char *path);
bool SkinFile_IsSkinLoaded();
// Frees the in-memory archive and clears the path; true.
bool SkinFile_Unload();
// The selected skin's path ("" when none): the directory with a trailing
// separator, or the file that carries the store.
const char *SkinFile_GetSkinPath();
// True when the skin is a directory on disk.
bool SkinFile_IsDiskMode();
// True when the skin has a file of this name.
bool SkinFile_Exists(const char *name);

// ---- Skin files -------------------------------------------------------------

struct SkinFile;

// A closed file with one reference.
SkinFile *SkinFile_Create();
// Drops a reference and clears *file; the last one closes and frees the
// file. True when this call freed it.
bool SkinFile_Release(SkinFile **file);

// Whether the caller takes gzip; set before SkinFile_Open.
void SkinFile_SetAcceptGzip(SkinFile *file, bool accept);
// Opens the named skin file; opening a file that is open aborts. False (the
// file closed) when the name is not found or cannot be read.
bool SkinFile_Open(SkinFile *file, const char *name);
// True; nothing to do when closed.
bool SkinFile_Close(SkinFile *file);

// Reads up to length bytes; *got is set to what was delivered. False
// exactly when the stream is finished (or failed: a damaged entry also sets
// the stream's error word).
bool SkinFile_Read(SkinFile *file, void *buffer, int32_t length, int32_t *got);
// On disk any origin (0 begin, 1 current, 2 end). In the archive only from
// the beginning: the bytes before offset are read and dropped (a seek to
// the end or past it stops there and is true); other origins are false.
bool SkinFile_Seek(SkinFile *file, int64_t offset, int32_t origin);

// The number of bytes the reads deliver in total (the gzip size when the
// file is served as gzip); 0 when closed.
int64_t SkinFile_GetSize(SkinFile *file);
// Last-write time, seconds since 1970; 0 when closed.
double SkinFile_GetModifiedTime(SkinFile *file);
// The embedded stream; its slots call the functions above.
Stream *SkinFile_GetStream(SkinFile *file);
// True when the open file is delivered as gzip.
bool SkinFile_IsGzipEncoded(SkinFile *file);
// For an open archive entry: the gzip size when served as gzip, else the
// stored (compressed) size. False on disk and when no entry is open.
bool SkinFile_GetGzipSize(SkinFile *file, int64_t *size);
// For an open archive entry: its uncompressed size. False on disk and when
// no entry is open.
bool SkinFile_GetUncompressedSize(SkinFile *file, int64_t *size);
// The name the file's log lines carry (cut to SKINFILE_PATH_SIZE - 1).
void SkinFile_SetLogName(SkinFile *file, const char *name);
