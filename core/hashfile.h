// Hashed files: the digest of one file computed in steps of at most 64 KiB,
// so that a large file never blocks its caller for long. The caller drives
// the steps and learns the end through a completion callback or, for
// tracked objects (those page scripts create), through the notifications
// ("HashFile", "Start") and ("HashFile", "Complete").
#pragma once

#include <cstdint>

#include "core/hash.h"

constexpr uint32_t HASHFILE_CLASS_ID = 0xf8af52b7;
constexpr int32_t HASHFILE_PATH_SIZE = 1024;
constexpr int32_t HASHFILE_STEP_SIZE = 65536;

struct HashFile;

typedef void (*HashFileCompleteFunc)(HashFile *hashfile, void *user, bool successful);

HashFile *HashFile_Create();
// A tracked object: a fresh instance id, registered in the instance registry.
HashFile *HashFile_CreateTracked();
HashFile *HashFile_AddRef(HashFile *hashfile);
// Drops one reference; the last one untracks, closes and frees. Clears the
// caller's pointer.
int32_t HashFile_Release(HashFile **hashfile);

// Binds the algorithm; binding the bound record again restarts the digest.
bool HashFile_SetHash(HashFile *hashfile, const HashInterface *interface);
// False (with the lookup's ERROR line) for a name without a record.
bool HashFile_SetAlgorithm(HashFile *hashfile, const char *name);
// False, with the path emptied, when the path does not fit 1023 bytes: a cut
// path would name another file.
bool HashFile_SetPath(HashFile *hashfile, const char *path);
void HashFile_SetCompleteCallback(HashFile *hashfile, void *user, HashFileCompleteFunc function);

// Opens the file and starts hashing; see the module comment for completion.
bool HashFile_Start(HashFile *hashfile);
// One step; false once the file is no longer open.
bool HashFile_Process(HashFile *hashfile);
// Closes an open file, restarts the digest and empties the path; no
// completion is reported.
bool HashFile_Cancel(HashFile *hashfile);
bool HashFile_IsRunning(HashFile *hashfile);

const char *HashFile_GetPath(HashFile *hashfile);
int64_t HashFile_GetSize(HashFile *hashfile);
int64_t HashFile_GetRemaining(HashFile *hashfile);
int64_t HashFile_GetProcessed(HashFile *hashfile);
// The error of the last failed open or read (system error numbers), 0 after
// a successful start.
int32_t HashFile_GetError(HashFile *hashfile);
// Finishes the digest and writes it as lower-case hex: read once per hashing.
bool HashFile_GetDigestHex(HashFile *hashfile, char *out, int32_t out_size);
