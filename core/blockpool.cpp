// Block pools. One buffer holds the blocks, aligned to the block size; a
// BitField marks the blocks in use and allocation is first fit.
#include "core/blockpool.h"

#include <cstdint>

#include "core/core.h"
#include "core/linux/platform.h"

static const char kModule[] = "core/blockpool";

namespace {

BlockPool *Checked(BlockPool *pool, int line) {
  if (pool == nullptr) Debug_Abort(kModule, line, "Pointer is NULL");
  if (pool->class_tag != BLOCKPOOL_TAG)
    Debug_Abort(kModule, line, "Class mismatch pointer (0x%p: expected 0x%08x but was 0x%08x)",
                pool, BLOCKPOOL_TAG, pool->class_tag);
  return pool;
}

#define CHECK_POOL(pool) Checked((pool), __LINE__)

// Blocks needed for size bytes, rounded up; sizes of 0 or less need none.
int32_t BlocksFor(const BlockPool *self, int64_t size) {
  if (size <= 0) return 0;
  return static_cast<int32_t>((size + self->block_size - 1) / self->block_size);
}

void FreeBuffer(BlockPool *self) {
  Platform_FreeLargeBuffer(self->buffer, self->buffer_size);
  self->buffer = nullptr;
  self->base = nullptr;
  self->buffer_size = 0;
}

} // namespace

BlockPool *BlockPool_Create(const char *file, int line) {
  BlockPool *self = static_cast<BlockPool *>(KVT_ALLOC(sizeof(BlockPool), MEMORY_ZERO));
  self->class_tag = BLOCKPOOL_TAG;
  self->source_file = file;
  self->source_line = line;
  self->block_size = BLOCKPOOL_BLOCK_SIZE;
  self->bitfield_handle = BitField_Create();
  return self;
}

bool BlockPool_SetSize(BlockPool *pool, int32_t bytes) {
  BlockPool *self = CHECK_POOL(pool);
  if (bytes == self->size) return true;
  if (!BitField_IsEmpty(self->bitfield_handle)) return false;
  FreeBuffer(self);
  self->size = bytes;
  int32_t blocks = BlocksFor(self, bytes);
  BitField_SetSize(self->bitfield_handle, blocks);
  if (blocks == 0) return true;
  // A mapping of its own that starts on a huge page: the megabytes are
  // touched block by block as entries come, and fault once per 2 MiB where
  // the allocator's reused memory faults once per 4 KiB page.
  self->buffer_size = static_cast<int64_t>(blocks) * self->block_size;
  self->buffer = static_cast<uint8_t *>(Platform_AllocateLargeBuffer(self->buffer_size));
  if (self->buffer == nullptr) {
    // Without memory the pool holds no blocks and every allocation fails.
    self->buffer_size = 0;
    self->size = 0;
    BitField_SetSize(self->bitfield_handle, 0);
    return false;
  }
  self->base = self->buffer;
  return true;
}

bool BlockPool_Alloc(BlockPool *pool, int32_t size, void **pointer) {
  BlockPool *self = CHECK_POOL(pool);
  KVT_CHECK_POINTER(pointer);
  *pointer = nullptr;
  int32_t needed = BlocksFor(self, size);
  // A zero-block run would hand out a block that belongs to someone else.
  if (needed == 0) return false;
  int32_t blocks = BitField_GetBitCount(self->bitfield_handle);
  int32_t run_start = 0;
  int32_t run_length = 0;
  for (int32_t block = 0; block < blocks; block++) {
    if (BitField_IsSet(self->bitfield_handle, block)) {
      run_length = 0;
      continue;
    }
    if (run_length == 0) run_start = block;
    if (++run_length == needed) {
      BitField_SetRange(self->bitfield_handle, run_start, needed);
      *pointer = self->base + static_cast<int64_t>(run_start) * self->block_size;
      return true;
    }
  }
  return false;
}

bool BlockPool_Free(BlockPool *pool, int32_t size, void **pointer) {
  BlockPool *self = CHECK_POOL(pool);
  KVT_CHECK_POINTER(pointer);
  KVT_CHECK_POINTER(*pointer);
  int32_t block_count = BlocksFor(self, size);
  int32_t blocks = BitField_GetBitCount(self->bitfield_handle);
  uint8_t *start = static_cast<uint8_t *>(*pointer);
  int64_t offset = self->base != nullptr ? start - self->base : -1;
  // A pointer that is not the start of a block of this pool was never handed
  // out by it: the same programming error as freeing a free block.
  bool owned = offset >= 0 && offset % self->block_size == 0 &&
               offset / self->block_size + block_count <= blocks;
  int32_t block_start = owned ? static_cast<int32_t>(offset / self->block_size) : 0;
  if (!owned)
    KVT_ABORT("Assertion failed (%s) Attempt to free unallocated memory",
              "BitField_IsRangeSet(self->bitfield_handle, block_start, block_count)");
  KVT_ASSERT(BitField_IsRangeSet(self->bitfield_handle, block_start, block_count),
             "Attempt to free unallocated memory");
  if (block_count > 0) BitField_ClearRange(self->bitfield_handle, block_start, block_count);
  *pointer = nullptr;
  return true;
}

bool BlockPool_Delete(BlockPool **pool) {
  KVT_CHECK_POINTER(pool);
  BlockPool *self = CHECK_POOL(*pool);
  int32_t used = BitField_GetSetCount(self->bitfield_handle);
  if (used > 0)
    KVT_LOG(LOG_DEBUG, 0, "Not all block pool memory was freed (%d) for (%s/%d)", used,
            self->source_file != nullptr ? self->source_file : "", self->source_line);
  FreeBuffer(self);
  BitField_Release(&self->bitfield_handle);
  self->class_tag = 0;
  KVT_FREE(self);
  *pool = nullptr;
  return true;
}
