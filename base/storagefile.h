// The "file" storage source: content kept as the real files of an
// installation under one root folder, byte for byte as the metafile lists
// them. A file being written carries a partial extension and becomes final
// when it is completed (size, time, read-only bit); links listed in the
// metafile are made as links; erasing removes files and the folders they
// leave empty; an ignore file protects names from erasure; in self-update
// mode a replaced or erased file is first moved aside into a lock folder.
//
// Every content file is reached by a walk of folder descriptors from the
// root that never follows a link, so a name that leaves the root or a link
// planted on the way fails with 964 and writes nothing.
#pragma once

#include <cstdint>

#include "base/storage.h"

constexpr uint32_t STORAGEFILE_CLASS_ID = 0x59fc018b;

// The operation table of the source.
extern const StorageSource StorageFile_Interface;

// The final path of the entry's file and true when a file exists there,
// otherwise its partial path and false (also when the name is unusable).
bool StorageFile_GetFilePath(void *source, FileList *list, FileEntry *entry, char *buffer,
                             int32_t size);
// Completes a file on the calling thread: (0, 0) in the codes on success.
bool StorageFile_CompleteFileNow(void *source, Storage *storage, FileList *list, FileEntry *entry,
                                 int32_t *code, int32_t *code_ex);
// Files open right now.
int32_t StorageFile_GetOpenFileCount(void *source);
