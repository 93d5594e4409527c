// The "filePiece" storage source: one file per piece under a root folder,
// named from the piece-name template and holding the piece in whatever form
// the storage's flags give it. It serves as a piece cache or a local mirror
// of a remote piece store: whole pieces are read, written and erased; it
// has no notion of files.
//
// A piece is written to a fresh temporary name beside its final one and
// renamed over it once the write succeeded, so a reader never sees a torn
// piece or the tail of an older, longer one. Piece paths follow the same
// rules as the file source's names (base/storagepath.h).
#pragma once

#include <cstdint>

#include "base/storage.h"

constexpr uint32_t STORAGEFILEPIECE_CLASS_ID = 0xa9570f49;

extern const StorageSource StorageFilePiece_Interface;

// The path of piece index of the metafile; with must_exist, whether a piece
// file is there, otherwise whether the name could be made.
bool StorageFilePiece_GetPiecePath(void *source, Storage *storage, MetaFile *metafile, int32_t index,
                                   bool must_exist, char *buffer, int32_t size);
