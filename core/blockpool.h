// Block pools: runs of 4096-byte blocks handed out first-fit from one
// aligned buffer, the free blocks tracked by a BitField. The pool never
// splits or moves an allocation. No locking: callers serialise.
#pragma once

#include <cstdint>

#include "core/bitfield.h"

enum : uint32_t {
  BLOCKPOOL_TAG = 0x65d358e0,
};

enum : int32_t {
  BLOCKPOOL_BLOCK_SIZE = 4096,
};

struct BlockPool {
  uint32_t class_tag;
  const char *source_file; // the creator's, for the leak message
  int32_t source_line;
  int32_t block_size;
  int32_t size;              // as last set
  BitField *bitfield_handle; // one bit per block, set while in use
  uint8_t *base;             // the first block: the buffer's start
  uint8_t *buffer;           // a large buffer of the platform's
  int64_t buffer_size;
};

BlockPool *BlockPool_Create(const char *file, int line);
// True at once for the size last set; false while any block is in use, or
// when the system has no memory for the blocks (the pool then has none).
bool BlockPool_SetSize(BlockPool *pool, int32_t bytes);
// The lowest run of ceil(size / 4096) free blocks; false (pointer NULL)
// when no run is long enough.
bool BlockPool_Alloc(BlockPool *pool, int32_t size, void **pointer);
// Frees the blocks of an allocation and clears the pointer; freeing blocks
// not in use aborts.
bool BlockPool_Free(BlockPool *pool, int32_t size, void **pointer);
// Logs blocks still in use, frees everything and clears the pointer.
bool BlockPool_Delete(BlockPool **pool);
