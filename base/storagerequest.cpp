/*
 * Keeps the pieces of one read as a list of segments, each with its place in the file, in the
 * packed data and in the padded data, together with the one buffer that holds their bytes. Pieces
 * are added first, since the buffer is sized from their total; the header parsed from the received
 * object then sets flags, and decrypting, inflating and applying a delta each work in that buffer
 * and clear their own flag. A child request carries the source pieces of a delta. Allocations
 * given back are shared by all requests through one locked global state.
 */
#include "base/storagerequest.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/metafile.h"
#include "core/aes.h"
#include "core/core.h"
#include "core/hash.h"
#include "core/hmac.h"
#include "base/storageclock.h"
#include "core/linux/platform.h"
#include "core/vcdiffdecoder.h"

static const char kModule[] = "base/storagerequest";

namespace {

// The first four bytes of an object that carries a header. ParseHeader leaves data that starts
// otherwise as it is and reports no error for it.
const uint8_t kMagic[4] = {'n', '+', ';', 'a'};

#define CHECK_REQUEST(request) KVT_CHECK_CLASS((request), STORAGEREQUEST_CLASS_ID)

// Freeing, replacing or rewinding the buffer while a pointer from GetBuffer is still out would
// leave that pointer dangling or misplaced, so the operations that do so call this first and abort
// the process instead of going on.
void RequireNoBufferReference(StorageRequest *request) {
  if (__atomic_load_n(&request->buffer_ref_count, __ATOMIC_ACQUIRE) != 0)
    KVT_ABORT("Assertion failed (%s) Reference to buffer not released before being reset [%d]",
              "StorageRequest->BufferRefCount == 0", request->buffer_ref_count);
}

void FreeAllocation(StorageRequest *request) {
  Platform_FreeLargeBuffer(request->allocation, request->allocation_size);
}

// Buffers given back, kept for the next allocation: a delta's source
// buffer lives from its read to its decoding, and a fresh one each time
// spent a tenth of an update's CPU clearing new pages. Few are kept, none
// of a size a piece seldom has, and only until the owner drops them at the
// end of a phase.
constexpr size_t kSpareCount = 2;
// 32 MiB, or 33,554,432 bytes. The limit applies to the general spares only; the separate source
// slot takes a buffer of any size.
constexpr int32_t kSpareMaxBytes = 32 << 20;

// The size is that of the whole allocation, not the part a request used, because the platform call
// that frees the memory is given it.
struct SpareBuffer {
  uint8_t *allocation;
  int32_t size;
};

// Plain members only, so that nothing of it is destroyed at exit while
// another thread may still give a buffer back.
struct StorageRequestState {
  std::mutex lock;
  SpareBuffer spares[kSpareCount];
  // Entries 0 to count - 1 are valid and in no particular order; what lies beyond is stale and
  // must not be read.
  size_t count;
  // The delta source buffer between one decoding and the next source read:
  // kept apart, since its size (one to three pieces) is one the pieces'
  // buffers seldom have, and among the spares it kept a second such buffer
  // resident.
  SpareBuffer source;
};

// Static storage starts zeroed, so there are no spares and no source buffer until a request gives
// one back. Both are read and changed only under the lock.
StorageRequestState g_storagerequest;

// Keeps the request's allocation as a spare, or frees it when enough are kept.
void GiveBackAllocation(StorageRequest *request) {
  // The request's own fields are left as they are, so the caller must clear them right after: from
  // here on the memory may already belong to another request.
  if (request->allocation == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(g_storagerequest.lock);
    if (g_storagerequest.count < kSpareCount && request->allocation_size <= kSpareMaxBytes) {
      g_storagerequest.spares[g_storagerequest.count++] = {request->allocation, request->allocation_size};
      return;
    }
  }
  // Reached with the lock released, so that returning a large mapping to the system does not hold
  // up other threads that want a spare.
  FreeAllocation(request);
}

// Keeps a source buffer for the next source read, or frees it when one is kept.
void GiveBackSource(StorageRequest *request) {
  if (request->allocation == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(g_storagerequest.lock);
    if (g_storagerequest.source.allocation == nullptr) {
      g_storagerequest.source = {request->allocation, request->allocation_size};
      return;
    }
  }
  FreeAllocation(request);
}

// The kept source buffer when it holds size bytes; one too small is freed.
SpareBuffer TakeSource(int64_t size) {
  SpareBuffer spare{nullptr, 0};
  {
    std::lock_guard<std::mutex> guard(g_storagerequest.lock);
    // The swap empties the slot whether or not the buffer fits, so no other thread can take the
    // same one and the size can be checked without the lock.
    std::swap(spare, g_storagerequest.source);
  }
  if (spare.allocation == nullptr || spare.size >= size) return spare;
  Platform_FreeLargeBuffer(spare.allocation, spare.size);
  return {nullptr, 0};
}

// The smallest kept allocation of at least size bytes, or none: a larger
// one keeps the pages its last user touched resident under a smaller piece.
SpareBuffer TakeSpare(int64_t size) {
  std::lock_guard<std::mutex> guard(g_storagerequest.lock);
  // A best equal to count means that nothing fitted yet. With 4 MiB and 2 MiB kept and 1.5 MiB
  // wanted, k = 0 is taken first and then gives way to the smaller k = 1.
  size_t best = g_storagerequest.count;
  for (size_t k = 0; k < g_storagerequest.count; ++k) {
    int32_t fits = g_storagerequest.spares[k].size;
    if (fits >= size && (best == g_storagerequest.count || fits < g_storagerequest.spares[best].size)) best = k;
  }
  if (best == g_storagerequest.count) return {nullptr, 0};
  SpareBuffer spare = g_storagerequest.spares[best];
  // The last entry fills the gap, which keeps the valid entries together without shifting. When
  // best is the last one, it is copied onto itself and the count alone drops.
  g_storagerequest.spares[best] = g_storagerequest.spares[--g_storagerequest.count];
  return spare;
}

// The layout conversions count every segment whole: bytes a short read left
// unfilled up to the layout's end are cleared first, so that the buffer's
// last piece is never counted in.
void ClearShortTail(StorageRequest *request, int64_t end) {
  // A negative data length counts as nothing read, and the end is held to the buffer. With 60
  // bytes read, a layout ending at 100 and a buffer of 128, bytes 60 to 99 are cleared.
  int64_t from = std::max<int32_t>(request->data_length, 0);
  end = std::min<int64_t>(end, request->buffer_size);
  if (from < end) std::memset(request->buffer + from, 0, static_cast<size_t>(end - from));
}

void FreeSegments(StorageRequest *request) {
  StorageSegment *segment = request->first;
  while (segment != nullptr) {
    // The link is read before the segment is deleted. Pointers that callers took from FirstSegment
    // or NextSegment are invalid after this, so they must not be kept across a Reset.
    StorageSegment *next = segment->next;
    delete segment;
    segment = next;
  }
  request->first = request->last = nullptr;
  request->segment_count = 0;
}

// The runs are the lender's: they are not read once its watch is told.
void EndLending(StorageRequest *request) {
  request->lent = nullptr;
  request->lent_count = 0;
}

// Cleared before the call, which may watch the buffer again.
void EndWatch(StorageRequest *request) {
  StorageRequestBufferGone function = request->buffer_gone;
  if (function == nullptr) return;
  request->buffer_gone = nullptr;
  function(request->buffer_gone_user);
}

void Delete(void *address) {
  StorageRequest **pointer = static_cast<StorageRequest **>(address);
  StorageRequest *request = *pointer;
  RequireNoBufferReference(request);
  // The request owns the reference it was given by SetChild and drops it here, which can delete
  // the child with its buffer.
  if (request->child != nullptr) StorageRequest_Release(&request->child);
  // The memory goes straight back to the system here; only FreeBuffer offers an allocation to the
  // spares.
  FreeAllocation(request);
  // The loan is ended before the watch is told, because the lender may reuse its runs as soon as
  // its function is called.
  EndLending(request);
  EndWatch(request);
  VCDiff_Release(&request->decoder);
  int result = inflateEnd(&request->inflate_stream);
  KVT_ASSERT(result == Z_OK, "StorageRequest failed finalize zlib stream (%d)", result);
  std::free(request->scratch);
  FreeSegments(request);
  if (request->metafile != nullptr) MetaFile_Release(&request->metafile);
  KVT_FREE(request);
  *pointer = nullptr;
}

// Reads the number with its highest byte first: the bytes 01 02 give 1 * 256 + 2 = 258. Up to four
// bytes fit the result.
uint32_t ReadBig(const uint8_t *data, int32_t bytes) {
  uint32_t value = 0;
  for (int32_t i = 0; i < bytes; ++i) value = value << 8 | data[i];
  return value;
}

bool GrowScratch(StorageRequest *request, int32_t length) {
  // The scratch only ever grows and is kept between conversions and across resets. A length of 0
  // still gets a real block the first time, so that callers have a pointer to copy to.
  if (request->scratch_size >= length && request->scratch != nullptr) return true;
  int32_t size = std::max(length, static_cast<int32_t>(STORAGEREQUEST_MIN_SCRATCH));
  // When realloc fails, the old block is still valid and still owned by the request, so the
  // pointer and size are changed only after the check.
  uint8_t *scratch = static_cast<uint8_t *>(std::realloc(request->scratch, static_cast<size_t>(size)));
  if (scratch == nullptr) return false;
  request->scratch = scratch;
  request->scratch_size = size;
  return true;
}

StorageSegment *AppendSegment(StorageRequest *request, FileEntry *entry, int32_t piece,
                              int64_t content_offset, int64_t file_offset, int64_t length,
                              int64_t padding, int32_t *compact, int32_t *padded) {
  // compact and padded are running positions that the caller keeps from one segment to the next. A
  // segment of 10 bytes with 6 of padding followed by one of 20 bytes gets compact positions 0 and
  // 10 and padded positions 0 and 16.
  StorageSegment *segment = new StorageSegment{};
  segment->tag = STORAGESEGMENT_RECORD_TAG;
  segment->file_entry = entry;
  segment->content_offset = content_offset;
  segment->file_offset = file_offset;
  segment->piece_index = piece;
  segment->compact_position = *compact;
  segment->padded_position = *padded;
  segment->length = static_cast<int32_t>(length);
  segment->padding = static_cast<int32_t>(padding);
  *compact += segment->length;
  *padded += segment->length + segment->padding;
  // The links run both ways because RemovePadding has to walk the list from the front and
  // AddPadding from the back.
  segment->previous = request->last;
  if (request->last != nullptr) request->last->next = segment;
  else request->first = segment;
  request->last = segment;
  request->segment_count++;
  return segment;
}

void CheckPadding(int64_t padding, const char *condition) {
  // Padding is stored in a segment as 32 bits, so a value outside that range would be cut and
  // shift the position of each segment after it.
  if (padding < 0 || padding > INT32_MAX)
    KVT_ABORT("Assertion failed (%s) Invalid file padding (%lli)", condition,
              static_cast<long long>(padding));
}

// Pads follow their files: walk the files from the one whose span holds the
// piece's first byte. A pad that crosses a piece bound is split between the
// pieces it lies in.
void AddSegmentsFromFilePads(StorageRequest *request, int32_t index, int32_t *compact,
                             int32_t *padded) {
  FileIndex *files = MetaFile_GetFileIndex(request->metafile);
  PieceList *pieces = MetaFile_GetPieceList(request->metafile);
  int64_t piece_size = PieceList_GetPieceSize(pieces);
  // Example with pieces of 100 bytes, file A at 0 with 130 bytes and a pad of 20, and file B at
  // 150 with 50 bytes. Piece 1 covers 100 to 199: A gives 30 bytes from file offset 100 and 20 of
  // padding, which moves start to 150, and B gives its 50 bytes.
  int64_t first = static_cast<int64_t>(index) * piece_size;
  int64_t end = first + piece_size; // exclusive
  bool last_piece = index >= PieceList_GetPieceTotal(pieces) - 1;
  int32_t node = FileIndex_FindNode(files, first);
  if (node < 0) return;
  int64_t start = first;
  for (size_t i = static_cast<size_t>(node); i < files->nodes.size(); ++i) {
    const FileIndexNode &file = files->nodes[i];
    // Empty files at the very end have an offset that no piece covers. With 200 bytes in pieces of
    // 100, an empty file at offset 200 would fall into a piece 2 that does not exist, so the last
    // piece takes it.
    if (file.offset >= end && !(last_piece && file.size == 0)) break;
    // An empty file before the piece has no byte in it and is skipped, so that it is not listed
    // again.
    if (file.size == 0 && file.offset < first) continue;
    CheckPadding(file.pad, "Padding >= 0 && Padding <= INT32_MAX");
    int64_t data_end = file.offset + file.size;
    // The piece may begin inside the file's pad. For a file at 0 with 130 bytes and a pad of 120,
    // piece 200 to 299 gives an offset of 200, a length held at 0 and padding from 200 up to 250,
    // which is 50 bytes. The file offset is then held at 130, the file's end.
    int64_t offset_in_file = std::max<int64_t>(start - file.offset, 0);
    int64_t length = std::max<int64_t>(std::min(end, data_end) - (file.offset + offset_in_file), 0);
    int64_t pad_start = std::max(data_end, start);
    int64_t padding = std::max<int64_t>(std::min(end, data_end + file.pad) - pad_start, 0);
    AppendSegment(request, file.entry, index, file.offset + offset_in_file,
                  std::min(offset_in_file, file.size), length, padding, compact, padded);
    start = std::max(start, file.offset + offset_in_file) + length + padding;
    // The last piece goes on although it is full, because empty files may still follow.
    if (start >= end && !last_piece) break;
  }
}

// Pads are explicit zero ranges: each one inside a file's span ends a
// segment of that file.
void AddSegmentsFromPadList(StorageRequest *request, int32_t index, int32_t *compact,
                            int32_t *padded) {
  MetaFile *metafile = request->metafile;
  FileIndex *files = MetaFile_GetFileIndex(metafile);
  PieceList *pieces = MetaFile_GetPieceList(metafile);
  int64_t piece_size = PieceList_GetPieceSize(pieces);
  int64_t p0 = static_cast<int64_t>(index) * piece_size;
  // Both bounds are included here, so lengths below are computed as last - first + 1.
  int64_t p1 = p0 + piece_size - 1;
  bool last_piece = index >= PieceList_GetPieceTotal(pieces) - 1;
  PadRange *range = PadRange_Create();
  PadRange_Collect(range, MetaFile_GetPadding(metafile), MetaFile_GetPadIndex(metafile), p0, p1);
  // Copied out because the same range object is cleared below to collect the pads that lie before
  // the piece.
  std::vector<PadSegment> pads = range->data.segments;
  int32_t node = FileIndex_FindNode(files, p0);
  if (node >= 0) {
    const FileIndexNode &start = files->nodes[static_cast<size_t>(node)];
    PadRange_Clear(range);
    if (p0 > start.offset)
      PadRange_Collect(range, MetaFile_GetPadding(metafile), MetaFile_GetPadIndex(metafile),
                       start.offset, p0 - 1);
    // File offsets do not count pads, so those between the file's start and the piece are taken
    // off. For a file that starts at 0, a piece that starts at 100 and a pad of 20 bytes between
    // them, the piece begins at file offset 80.
    int64_t offset_in_file = p0 - start.offset - (p0 > start.offset ? PadRange_GetTotal(range) : 0);
    offset_in_file = std::max<int64_t>(offset_in_file, 0);
    for (size_t i = static_cast<size_t>(node); i < files->nodes.size(); ++i) {
      const FileIndexNode &file = files->nodes[i];
      if (file.offset > p1 && !(last_piece && file.size == 0)) break;
      if (file.size == 0) {
        // The last piece also takes empty files placed after its end, as no later piece could list
        // them.
        if ((file.offset >= p0 && file.offset <= p1) || (last_piece && file.offset > p1)) {
          CheckPadding(file.pad, "FilePadding >= 0 && FilePadding <= INT32_MAX");
          AppendSegment(request, file.entry, index, file.offset, 0, 0, file.pad, compact, padded);
        }
        offset_in_file = 0;
        continue;
      }
      int64_t r = std::max(file.offset, p0);
      // r is the next byte of the file's span not yet put in a segment and e is the last one
      // inside the piece, so r > e means that the file is done.
      int64_t e = std::min(file.offset + file.size + file.pad - 1, p1);
      int64_t file_offset = offset_in_file;
      for (const PadSegment &pad : pads) {
        if (e < r) break;
        int64_t pad_last = pad.offset + pad.length - 1;
        // Since r only moves forward, the pads must come in ascending order: one that ends before
        // r is passed over.
        if (pad_last < r || pad.offset > e) continue;
        int64_t cut = std::max(pad.offset, r);
        int64_t part = std::min(pad_last, e) - cut + 1;
        // For a span of 0 to 99 with a pad at 40 to 59, this adds 40 bytes from file offset 0 with
        // 20 of padding, and r becomes 60. The line after the loop then adds the other 40 bytes
        // from file offset 40. A pad that begins at r gives a segment of length 0 that holds
        // padding only.
        AppendSegment(request, file.entry, index, r, file_offset, cut - r, part, compact, padded);
        file_offset += cut - r;
        r = cut + part;
      }
      if (r <= e) AppendSegment(request, file.entry, index, r, file_offset, e - r + 1, 0, compact, padded);
      // Only the first file can begin before the piece; each later one is read from its own first
      // byte.
      offset_in_file = 0;
    }
  }
  PadRange_Release(&range);
}

} // namespace

StorageRequest *StorageRequest_Create() {
  StorageRequest *request = KVT_CLASS_CREATE(StorageRequest, STORAGEREQUEST_CLASS_ID, Delete);
  request->info.object = request;
  request->info.class_name = "StorageRequest";
  request->info.log_level = -1;
  request->decoder = VCDiff_Create();
  // Window bits 15 + 32: a gzip or a zlib header is detected by itself.
  int result = inflateInit2(&request->inflate_stream, 47);
  KVT_ASSERT(result == Z_OK, "StorageRequest failed initialize zlib stream (%d)", result);
  (void)result;
  // Gives the starting values: no segments, piece index -1, deltas allowed and the padded flag
  // set.
  StorageRequest_Reset(request);
  return request;
}

bool StorageRequest_Release(StorageRequest **request) {
  return KVT_RELEASE_CLASS(request, STORAGEREQUEST_CLASS_ID);
}

// Readies the request for another read but keeps what is costly or belongs to the owner: the
// buffer, a loan and its watch, the metafile, the scratch and the child, which is itself reset.
// The retry count is kept as well, so an owner that wants it at 0 must set it.
bool StorageRequest_Reset(StorageRequest *request) {
  CHECK_REQUEST(request);
  RequireNoBufferReference(request);
  FreeSegments(request);
  if (request->child != nullptr) StorageRequest_Reset(request->child);
  request->skipped = false;
  request->delta_allowed = true;
  request->source_offset = 0;
  // The storage is forgotten here and must be set again before a source uses the request.
  request->storage = nullptr;
  request->state = 0;
  request->total = 0;
  request->data_length = 0;
  request->piece_index = -1;
  request->start_time = StorageClock_Now();
  // The padded form is the starting point, and ParseHeader replaces it with the form that the
  // object's header names.
  request->flags = STORAGEREQUEST_PADDED;
  return true;
}

bool StorageRequest_HasPiece(StorageRequest *request, int32_t index) {
  CHECK_REQUEST(request);
  for (StorageSegment *segment = request->first; segment != nullptr; segment = segment->next)
    if (segment->piece_index == index) return true;
  return false;
}

// Appends the segments of one piece behind those already listed. The metafile must be set
// beforehand, and pieces must be added before the buffer is allocated, because an existing buffer
// is not enlarged here.
bool StorageRequest_AddPiece(StorageRequest *request, int32_t index) {
  CHECK_REQUEST(request);
  if (index < 0) KVT_ABORT("Assertion failed (%s) Invalid index %d", "Index >= 0", index);
  RequireNoBufferReference(request);
  KVT_CHECK_POINTER(request->metafile);
  // Adding a piece twice counts as success and changes nothing, so total does not grow for it.
  if (StorageRequest_HasPiece(request, index)) return true;
  // Keeps the lowest index whatever the order of the calls: adding 7 and then 5 leaves 5.
  request->piece_index = request->piece_index < 0 ? index : std::min(request->piece_index, index);
  // The full piece size is counted even for a last piece that is shorter, so total is an upper
  // bound for the data rather than its exact length.
  request->total += PieceList_GetPieceSize(MetaFile_GetPieceList(request->metafile));
  int32_t compact = 0, padded = 0;
  // A further piece carries on where the last segment ends, in the packed and in the padded layout
  // alike.
  if (request->last != nullptr) {
    compact = request->last->compact_position + request->last->length;
    padded = request->last->padded_position + request->last->length + request->last->padding;
  }
  if (MetaFile_GetPadding(request->metafile) != nullptr)
    AddSegmentsFromPadList(request, index, &compact, &padded);
  else
    AddSegmentsFromFilePads(request, index, &compact, &padded);
  return true;
}

namespace {

bool Allocate(StorageRequest *request, bool source) {
  CHECK_REQUEST(request);
  RequireNoBufferReference(request);
  // A buffer takes the place of lent bytes: their lender gets them back.
  if (request->lent != nullptr) {
    EndLending(request);
    EndWatch(request);
  }
  // The sum is made in 64 bits, so a total near the 32-bit limit does not wrap before the size
  // check below.
  int64_t need = static_cast<int64_t>(request->total) + STORAGEREQUEST_SLACK;
  // A buffer large enough is kept as it is: clearing megabytes per piece cost
  // more than the transfer, and the bytes a piece leaves are never read by
  // the next one (see the header).
  if (request->allocation != nullptr && request->allocation_size >= need) {
    // Sized for this piece: the one before may have been shorter.
    request->buffer = request->allocation;
    // The size reported is what this read needs, not the size of the allocation, so limits taken
    // from it, such as the body limit of PieceMakeJob, stay tied to the piece.
    request->buffer_size = static_cast<int32_t>(need);
    return true;
  }
  // The old allocation is too small and is freed before a new one is sought, so the two are not
  // held together. If no new one is found, the request is left without a buffer, with all its
  // fields cleared to match.
  FreeAllocation(request);
  request->allocation = nullptr;
  request->buffer = nullptr;
  request->allocation_size = 0;
  request->buffer_size = 0;
  int64_t size = need;
  if (size > INT32_MAX) return false;
  // A source read tries the separate source slot first and then the general spares. Any other read
  // leaves the source slot alone.
  SpareBuffer spare = source ? TakeSource(size) : SpareBuffer{nullptr, 0};
  if (spare.allocation == nullptr) spare = TakeSpare(size);
  if (spare.allocation != nullptr) {
    request->allocation = spare.allocation;
    // A spare may be larger than asked for. Its real size is recorded as the allocation size,
    // which both the later free and the reuse check above depend on.
    size = spare.size;
  } else {
    // Filled whole by each piece, and never cleared here: no byte past what
    // the piece's read put there is read. Its own mapping faults once per
    // huge page where reused allocator memory faulted once per page, and
    // page faults cost a third of a delta update's CPU.
    request->allocation = static_cast<uint8_t *>(Platform_AllocateLargeBuffer(size));
    if (request->allocation == nullptr) return false;
  }
  // A mapping of its own starts on a page boundary.
  request->allocation_size = static_cast<int32_t>(size);
  request->buffer = request->allocation;
  request->buffer_size = static_cast<int32_t>(need);
  return true;
}

bool FreeBuffer(StorageRequest *request, bool source) {
  CHECK_REQUEST(request);
  RequireNoBufferReference(request);
  // Which store receives the allocation is the only difference between the two kinds of free.
  // Using the source variant for source reads is what refills the slot that TakeSource looks in.
  if (source) GiveBackSource(request);
  else GiveBackAllocation(request);
  request->allocation = nullptr;
  request->buffer = nullptr;
  request->allocation_size = 0;
  request->buffer_size = 0;
  request->data_length = 0;
  EndLending(request);
  // Told last, when the request already has no buffer and no loan, so the function called may
  // watch it or lend to it again.
  EndWatch(request);
  return true;
}

} // namespace

bool StorageRequest_AllocateBuffer(StorageRequest *request) { return Allocate(request, false); }

bool StorageRequest_AllocateSourceBuffer(StorageRequest *request) { return Allocate(request, true); }

bool StorageRequest_FreeBuffer(StorageRequest *request) { return FreeBuffer(request, false); }

bool StorageRequest_FreeSourceBuffer(StorageRequest *request) { return FreeBuffer(request, true); }

// Lets the request stand for source bytes that someone else holds, without a copy. Only the
// pointer to the runs is kept, so the array and the bytes it names must stay valid until gone is
// called.
bool StorageRequest_LendSource(StorageRequest *request, const VCDiffSourcePart *parts, int32_t count, int64_t length,
                               StorageRequestBufferGone gone, void *user) {
  CHECK_REQUEST(request);
  KVT_CHECK_POINTER(gone);
  if (count > 0) KVT_CHECK_POINTER(parts);
  RequireNoBufferReference(request);
  // A loan needs a request with no buffer, no watch and no other loan, because the single watch
  // slot is used to tell the lender.
  if (request->allocation != nullptr || request->buffer_gone != nullptr || request->lent != nullptr) return false;
  if (count <= 0 || length <= 0 || length > INT32_MAX) return false;
  request->lent = parts;
  request->lent_count = count;
  // The length is the sum ApplyDelta checks the source window against. The buffer stays null
  // during a loan, so GetBuffer returns no pointer and readers must use GetLent.
  request->data_length = static_cast<int32_t>(length);
  // Lent bytes are plain and without padding, so with these flags cleared each conversion step
  // passes over them.
  request->flags &= ~(STORAGEREQUEST_PADDED | STORAGEREQUEST_COMPRESSED | STORAGEREQUEST_ENCRYPTED | STORAGEREQUEST_DELTA);
  request->buffer_gone = gone;
  request->buffer_gone_user = user;
  return true;
}

bool StorageRequest_IsLent(StorageRequest *request) {
  CHECK_REQUEST(request);
  return request->lent != nullptr;
}

const VCDiffSourcePart *StorageRequest_GetLent(StorageRequest *request, int32_t *count) {
  CHECK_REQUEST(request);
  KVT_CHECK_POINTER(count);
  *count = request->lent_count;
  return request->lent;
}

bool StorageRequest_WatchBuffer(StorageRequest *request, StorageRequestBufferGone function, void *user) {
  CHECK_REQUEST(request);
  KVT_CHECK_POINTER(function);
  // There is one watch slot, and a second watcher is refused rather than replacing the first. The
  // function is called once, when the buffer is freed, the request is deleted or a buffer takes
  // the place of a loan.
  if (request->buffer_gone != nullptr) return false;
  request->buffer_gone = function;
  request->buffer_gone_user = user;
  return true;
}

void StorageRequest_DropSpareBuffers() {
  // One place more than the spares, for the source buffer. The entries are copied out and the
  // state emptied under the lock, and the memory is freed after it is released.
  SpareBuffer spares[kSpareCount + 1];
  size_t count = 0;
  {
    std::lock_guard<std::mutex> guard(g_storagerequest.lock);
    count = g_storagerequest.count;
    std::copy_n(g_storagerequest.spares, count, spares);
    g_storagerequest.count = 0;
    if (g_storagerequest.source.allocation != nullptr) spares[count++] = g_storagerequest.source;
    g_storagerequest.source = {nullptr, 0};
  }
  for (size_t k = 0; k < count; ++k) Platform_FreeLargeBuffer(spares[k].allocation, spares[k].size);
}

bool StorageRequest_RewindBuffer(StorageRequest *request) {
  CHECK_REQUEST(request);
  RequireNoBufferReference(request);
  if (request->buffer == nullptr) return true;
  // Undoes the step past the header made by ParseHeader. If that moved the buffer by 16 bytes and
  // left a size of 984, the size is 1000 again. The data length is not touched.
  request->buffer_size += static_cast<int32_t>(request->buffer - request->allocation);
  request->buffer = request->allocation;
  return true;
}

bool StorageRequest_GetBuffer(StorageRequest *request, int32_t position, uint8_t **pointer) {
  CHECK_REQUEST(request);
  KVT_CHECK_POINTER(pointer);
  // The reference is counted before the pointer is known and stays counted when false is returned,
  // so each call needs its ReleaseBuffer. The position is not checked against the buffer; the
  // caller must keep it in range.
  __atomic_add_fetch(&request->buffer_ref_count, 1, __ATOMIC_ACQ_REL);
  *pointer = request->buffer != nullptr ? request->buffer + position : nullptr;
  return *pointer != nullptr;
}

bool StorageRequest_ReleaseBuffer(StorageRequest *request, uint8_t **pointer) {
  CHECK_REQUEST(request);
  KVT_CHECK_POINTER(pointer);
  *pointer = nullptr;
  // Until this count is back to 0, resetting, freeing or reallocating the request aborts.
  __atomic_sub_fetch(&request->buffer_ref_count, 1, __ATOMIC_ACQ_REL);
  return true;
}

// ---- Accessors -----------------------------------------------------------------------------

int32_t StorageRequest_GetDataLength(StorageRequest *request) {
  CHECK_REQUEST(request);
  return request->data_length;
}

bool StorageRequest_SetDataLength(StorageRequest *request, int32_t length) {
  CHECK_REQUEST(request);
  request->data_length = length;
  return true;
}

bool StorageRequest_AddDataLength(StorageRequest *request, int32_t bytes) {
  CHECK_REQUEST(request);
  // An atomic add, so that transfers finishing on different threads can each report their bytes
  // without losing a count. SetDataLength is a plain store and must not run alongside them.
  __atomic_add_fetch(&request->data_length, bytes, __ATOMIC_ACQ_REL);
  return true;
}

int32_t StorageRequest_GetBufferSize(StorageRequest *request) {
  CHECK_REQUEST(request);
  return request->buffer_size;
}

int32_t StorageRequest_GetTotal(StorageRequest *request) {
  CHECK_REQUEST(request);
  return request->total;
}

bool StorageRequest_HasFlag(StorageRequest *request, int32_t bits) {
  CHECK_REQUEST(request);
  // True when at least one of the given bits is set, not only when all of them are.
  return (request->flags & bits) != 0;
}

bool StorageRequest_SetFlags(StorageRequest *request, int32_t flags) {
  CHECK_REQUEST(request);
  request->flags = flags;
  return true;
}

int32_t StorageRequest_GetFlags(StorageRequest *request) {
  CHECK_REQUEST(request);
  return request->flags;
}

MetaFile *StorageRequest_GetMetaFile(StorageRequest *request) {
  CHECK_REQUEST(request);
  return request->metafile;
}

bool StorageRequest_SetMetaFile(StorageRequest *request, MetaFile *metafile) {
  CHECK_REQUEST(request);
  MetaFile_Assign(&request->metafile, metafile);
  return true;
}

int32_t StorageRequest_GetPieceIndex(StorageRequest *request) {
  CHECK_REQUEST(request);
  return request->piece_index;
}

bool StorageRequest_SetPieceIndex(StorageRequest *request, int32_t index) {
  CHECK_REQUEST(request);
  request->piece_index = index;
  return true;
}

int32_t StorageRequest_GetState(StorageRequest *request) {
  CHECK_REQUEST(request);
  return request->state;
}

bool StorageRequest_SetState(StorageRequest *request, int32_t state) {
  CHECK_REQUEST(request);
  request->state = state;
  return true;
}

bool StorageRequest_SetStorage(StorageRequest *request, Storage *storage) {
  CHECK_REQUEST(request);
  request->storage = storage;
  return true;
}

Storage *StorageRequest_GetStorage(StorageRequest *request) {
  CHECK_REQUEST(request);
  return request->storage;
}

StorageRequest *StorageRequest_GetChild(StorageRequest *request) {
  CHECK_REQUEST(request);
  return request->child;
}

bool StorageRequest_SetChild(StorageRequest *request, StorageRequest *child) {
  CHECK_REQUEST(request);
  // Without this check, setting the same child again would release the reference and then keep a
  // pointer that may be dead.
  if (request->child == child) return true;
  if (request->child != nullptr) StorageRequest_Release(&request->child);
  // The caller's reference passes to the request; none is added here, and Delete or the next
  // SetChild releases it.
  request->child = child;
  return true;
}

double StorageRequest_GetStartTime(StorageRequest *request) {
  CHECK_REQUEST(request);
  return request->start_time;
}

int32_t StorageRequest_GetRetryCount(StorageRequest *request) {
  CHECK_REQUEST(request);
  return request->retry_count;
}

bool StorageRequest_SetRetryCount(StorageRequest *request, int32_t count) {
  CHECK_REQUEST(request);
  request->retry_count = count;
  return true;
}

bool StorageRequest_AddRetry(StorageRequest *request) {
  CHECK_REQUEST(request);
  request->retry_count++;
  return true;
}

bool StorageRequest_IsSkipped(StorageRequest *request) {
  CHECK_REQUEST(request);
  return request->skipped;
}

bool StorageRequest_SetSkipped(StorageRequest *request, bool skipped) {
  CHECK_REQUEST(request);
  request->skipped = skipped;
  return true;
}

bool StorageRequest_AllowsDelta(StorageRequest *request) {
  CHECK_REQUEST(request);
  // PieceMakeJob reads this to choose between the delta name and the whole-piece name. Reset sets
  // it to true, so a refusal has to be repeated after each reset.
  return request->delta_allowed;
}

bool StorageRequest_SetDeltaAllowed(StorageRequest *request, bool allowed) {
  CHECK_REQUEST(request);
  request->delta_allowed = allowed;
  return true;
}

// ---- Segments ------------------------------------------------------------------------------

bool StorageRequest_FirstSegment(StorageRequest *request, StorageSegment **segment) {
  CHECK_REQUEST(request);
  KVT_CHECK_POINTER(segment);
  *segment = request->first;
  return *segment != nullptr;
}

bool StorageRequest_NextSegment(StorageRequest *request, StorageSegment *segment,
                                StorageSegment **next) {
  CHECK_REQUEST(request);
  KVT_CHECK_POINTER(next);
  *next = segment != nullptr ? segment->next : nullptr;
  return *next != nullptr;
}

int32_t StorageRequest_GetSegmentCount(StorageRequest *request) {
  CHECK_REQUEST(request);
  return request->segment_count;
}

bool StorageRequest_SetCached(StorageRequest *request, StorageSegment *segment, bool cached) {
  CHECK_REQUEST(request);
  KVT_CHECK_POINTER(segment);
  segment->cached = cached;
  return true;
}

bool StorageRequest_IsFirstOfPiece(StorageRequest *request, StorageSegment *segment) {
  CHECK_REQUEST(request);
  KVT_CHECK_POINTER(segment);
  // Looking at the neighbour is enough because AddPiece appends all segments of a piece together.
  // For segments of pieces 4, 4 and 5, the first and the third qualify.
  return segment->previous == nullptr || segment->previous->piece_index != segment->piece_index;
}

bool StorageRequest_IsLastOfPiece(StorageRequest *request, StorageSegment *segment) {
  CHECK_REQUEST(request);
  KVT_CHECK_POINTER(segment);
  return segment->next == nullptr || segment->next->piece_index != segment->piece_index;
}

bool StorageRequest_IsLastOfFile(StorageRequest *request, StorageSegment *segment) {
  CHECK_REQUEST(request);
  KVT_CHECK_POINTER(segment);
  // Only the next segment in this request is looked at, so a file that carries on in the next
  // listed piece is not taken as ended at the piece bound.
  return segment->next == nullptr || segment->next->file_entry != segment->file_entry;
}

bool StorageRequest_SameLayout(StorageRequest *request, StorageRequest *other) {
  CHECK_REQUEST(request);
  CHECK_REQUEST(other);
  // Two requests without segments do not count as equal, so a match means that there is something
  // to share.
  if (request->first == nullptr || other->first == nullptr) return false;
  if (request->segment_count != other->segment_count) return false;
  for (StorageSegment *a = request->first, *b = other->first; a != nullptr && b != nullptr;
       a = a->next, b = b->next) {
    // Piece indexes, content offsets and padding are left out of the comparison, so equal file
    // parts match even when they lie at different places in the content.
    if (a->file_offset != b->file_offset || a->length != b->length) return false;
    if (a->file_entry->name != b->file_entry->name) return false;
  }
  return true;
}

bool StorageRequest_SamePlaces(StorageRequest *request, StorageRequest *other) {
  if (!StorageRequest_SameLayout(request, other)) return false;
  for (StorageSegment *a = request->first, *b = other->first; a != nullptr && b != nullptr;
       a = a->next, b = b->next) {
    // Compact positions need no check of their own: they are the running sum of the lengths, which
    // SameLayout has found equal.
    if (a->content_offset != b->content_offset || a->padded_position != b->padded_position ||
        a->padding != b->padding)
      return false;
  }
  return true;
}

// ---- Conversions ---------------------------------------------------------------------------

bool StorageRequest_ParseHeader(StorageRequest *request, int32_t *error) {
  // There are three outcomes. True means that a header was read and stepped over; false with error
  // 0 means that the data carries no header; false with 979 means that the data starts like an
  // object but its length cannot be right.
  CHECK_REQUEST(request);
  KVT_CHECK_POINTER(error);
  *error = 0;
  int32_t length = request->data_length;
  if (request->buffer == nullptr || length < 4 || std::memcmp(request->buffer, kMagic, 4) != 0)
    return false;
  // A length counted past the buffer (a transfer reported twice) holds no
  // object that can be trusted: the read fails and is retried.
  if (length > request->buffer_size) {
    *error = 979;
    return false;
  }
  // A header cut short leaves nothing to read: the read fails.
  if (length < STORAGEREQUEST_HEADER_SIZE) {
    *error = 979;
    return false;
  }
  // The two flag bytes follow the four fixed ones. A delta header goes on with the source piece
  // index in bytes 6 to 9 and the number of source pieces in byte 10.
  int32_t flags = static_cast<int32_t>(ReadBig(request->buffer + 4, 2));
  int32_t header = STORAGEREQUEST_HEADER_SIZE;
  if ((flags & STORAGEREQUEST_DELTA) != 0) {
    header = STORAGEREQUEST_DELTA_HEADER_SIZE;
    if (length < header) {
      *error = 979;
      return false;
    }
    VCDiff_SetSourceIndex(request->decoder, static_cast<int32_t>(ReadBig(request->buffer + 6, 4)));
    VCDiff_SetCount(request->decoder, request->buffer[10]);
  }
  // The header's flags replace the old ones entirely, including the padded flag that Reset had
  // set.
  request->flags = flags;
  // Pointer, buffer size and data length move together, so the end of the buffer stays where it
  // was. The allocation still points to the true start, which RewindBuffer and the freeing of the
  // memory need.
  request->buffer += header;
  request->buffer_size -= header;
  request->data_length = length - header;
  return true;
}

namespace {

// A bounded reader over the encrypted form.
struct FormReader {
  const uint8_t *data;
  int32_t length;
  int32_t position = 0;
  // Once a read fails this stays false and each later Take returns null, so Decrypt can read all
  // the fields in a row and test once at the end.
  bool ok = true;

  const uint8_t *Take(int64_t count) {
    // The sum is made in 64 bits because count is, so a length field of up to 4,294,967,295 cannot
    // wrap and slip past the check.
    if (!ok || count < 0 || position + count > length) {
      ok = false;
      return nullptr;
    }
    const uint8_t *at = data + position;
    position += static_cast<int32_t>(count);
    return at;
  }
  uint32_t Number(int32_t bytes) {
    const uint8_t *at = Take(bytes);
    return at != nullptr ? ReadBig(at, bytes) : 0;
  }
  // A hash name of one length byte; NULL when unknown.
  const HashInterface *Hash() {
    // One byte allows at most 255 characters, which leaves room in text for the closing zero.
    uint32_t size = Number(1);
    const uint8_t *name = Take(size);
    if (name == nullptr) return nullptr;
    char text[256];
    std::memcpy(text, name, size);
    text[size] = '\0';
    const HashInterface *hash = Hash_GetInterfaceByName(text);
    if (hash == nullptr) ok = false;
    return hash;
  }
};

} // namespace

// Undoes the encryption in place. The result tells apart a malformed form, damaged data and a
// wrong password. Nothing in the request changes until the password has been accepted, so after a
// wrong one the call can be repeated with another.
int32_t StorageRequest_Decrypt(StorageRequest *request, int32_t key_bits, const char *password,
                               int32_t password_length) {
  CHECK_REQUEST(request);
  KVT_ASSERT(key_bits % AES_BLOCKSIZE == 0, "Bits must be a multiple of AES_BLOCKSIZE");
  if ((request->flags & STORAGEREQUEST_ENCRYPTED) == 0) return STORAGEREQUEST_DECRYPT_OK;
  if (request->buffer == nullptr) return STORAGEREQUEST_DECRYPT_FORM;
  // Every field lies inside the data received, not merely inside the buffer.
  FormReader form{request->buffer, std::min(request->data_length, request->buffer_size)};
  // The reads below follow the order of the fields in the form, so they cannot be rearranged. The
  // iteration count is two bytes, at most 65,535.
  int32_t iterations = static_cast<int32_t>(form.Number(2));
  uint32_t salt_length = form.Number(2);
  const uint8_t *salt = form.Take(salt_length);
  uint32_t iv_length = form.Number(2);
  const uint8_t *iv = form.Take(iv_length);
  uint32_t check_length = form.Number(2);
  const uint8_t *check = form.Take(check_length);
  const HashInterface *check_hash = form.Hash();
  // With an unknown hash the size falls back to 0 merely to avoid reading through null; the reader
  // has already failed by then.
  const uint8_t *check_digest = form.Take(check_hash != nullptr ? check_hash->DigestSize : 0);
  uint32_t pad = form.Number(1);
  uint32_t length = form.Number(4);
  // Points into the request's own buffer, which is why the const is dropped: the data is decrypted
  // where it lies.
  uint8_t *data = const_cast<uint8_t *>(form.Take(length));
  // The integrity digest covers everything from the start of the form to the end of the encrypted
  // data, but not its own hash name or itself.
  int32_t signed_end = form.position;
  const HashInterface *integrity_hash = form.Hash();
  const uint8_t *integrity = form.Take(integrity_hash != nullptr ? integrity_hash->DigestSize : 0);
  // These limits carry the code below: the check block must fit its array, AES in CBC mode works
  // on whole blocks, and a pad no larger than the length keeps length - pad from wrapping. A true
  // ok also means that both hashes were found.
  if (!form.ok || check_length % AES_BLOCKSIZE != 0 || check_length > STORAGEREQUEST_MAX_CHECK_BLOCK ||
      length == 0 || length % AES_BLOCKSIZE != 0 || pad > length || iv_length != AES_BLOCKSIZE)
    return STORAGEREQUEST_DECRYPT_FORM;
  uint8_t key[64];
  // Key sizes are given in bits, so 256 asks for 32 bytes, and the array allows up to 512.
  if (password == nullptr || key_bits / 8 > static_cast<int32_t>(sizeof(key)) ||
      !Hmac_Pbkdf2(password, password_length, salt, static_cast<int32_t>(salt_length), iterations, key,
                   key_bits / 8))
    return STORAGEREQUEST_DECRYPT_FORM;
  uint8_t digest[HASH_MAXSIZE];
  // Compared before any decryption, so damaged data is reported as such and not as a wrong
  // password.
  Hash_Compute(integrity_hash, request->buffer, signed_end, digest, sizeof(digest));
  if (std::memcmp(digest, integrity, static_cast<size_t>(integrity_hash->DigestSize)) != 0)
    return STORAGEREQUEST_DECRYPT_INTEGRITY;
  Aes *aes = Aes_Create();
  Aes_SetMode(aes, CRYPT_MODE_CBC);
  bool keyed = Aes_SetDecryptKey(aes, key, key_bits / 8, iv, static_cast<int32_t>(iv_length));
  // The derived key is cleared from the stack as soon as the cipher has been given it.
  std::memset(key, 0, sizeof(key));
  uint8_t block[STORAGEREQUEST_MAX_CHECK_BLOCK];
  // Decrypted in a copy, so that the form in the buffer stays whole if the password turns out
  // wrong.
  std::memcpy(block, check, check_length);
  bool checked = keyed && Aes_Decrypt(aes, nullptr, 0, block, static_cast<int32_t>(check_length)) &&
                 Hash_Compute(check_hash, block, static_cast<int32_t>(check_length), digest, sizeof(digest)) &&
                 std::memcmp(digest, check_digest, static_cast<size_t>(check_hash->DigestSize)) == 0;
  if (!checked) {
    Aes_Delete(&aes);
    return STORAGEREQUEST_DECRYPT_PASSWORD;
  }
  bool decrypted = Aes_Decrypt(aes, nullptr, 0, data, static_cast<int32_t>(length));
  Aes_Delete(&aes);
  if (!decrypted) return STORAGEREQUEST_DECRYPT_FORM;
  // The data lies further on in the same buffer, so the ranges may overlap and memmove is needed.
  // The padding at the end is dropped: a length of 64 with a pad of 5 leaves 59 bytes.
  std::memmove(request->buffer, data, length - pad);
  request->data_length = static_cast<int32_t>(length - pad);
  request->flags &= ~STORAGEREQUEST_ENCRYPTED;
  return STORAGEREQUEST_DECRYPT_OK;
}

// Returns 0 when the data was inflated or was not compressed, and a zlib error code otherwise. On
// failure the flag stays set and the buffer may be partly overwritten.
int32_t StorageRequest_Inflate(StorageRequest *request) {
  CHECK_REQUEST(request);
  if ((request->flags & STORAGEREQUEST_COMPRESSED) == 0) return 0;
  z_stream *stream = &request->inflate_stream;
  int result = inflateReset(stream);
  if (result != Z_OK) return result;
  // The output goes to the buffer the input came in, so the input is copied to the scratch first;
  // otherwise inflate would overwrite bytes it has yet to read.
  if (request->buffer == nullptr || !GrowScratch(request, request->data_length)) return Z_MEM_ERROR;
  std::memcpy(request->scratch, request->buffer, static_cast<size_t>(request->data_length));
  // After a header was stepped over, the buffer can be smaller than total plus slack, so the
  // lesser of the two bounds the output.
  int64_t room = std::min<int64_t>(static_cast<int64_t>(request->total) + STORAGEREQUEST_SLACK,
                                   request->buffer_size);
  stream->next_in = request->scratch;
  stream->avail_in = static_cast<uInt>(request->data_length);
  stream->next_out = request->buffer;
  stream->avail_out = static_cast<uInt>(room);
  result = inflate(stream, Z_FINISH);
  // All input and output space is offered in one call, so anything but the end of the stream is a
  // failure. Z_OK is turned into Z_BUF_ERROR because its value of 0 would read as success to the
  // caller.
  if (result != Z_STREAM_END) return result == Z_OK ? Z_BUF_ERROR : result;
  KVT_ASSERT(stream->total_out <= INT32_MAX, "The value is too big (%lu)", stream->total_out);
  request->data_length = static_cast<int32_t>(stream->total_out);
  request->flags &= ~STORAGEREQUEST_COMPRESSED;
  return 0;
}

// First step of a delta: reads the window and tells which source pieces it names. The caller gives
// these to AddDeltaSource, has the child read, and then calls ApplyDelta. Without a delta it
// succeeds with a count of 0.
bool StorageRequest_PrepareDelta(StorageRequest *request, int32_t *source_index, int32_t *count) {
  CHECK_REQUEST(request);
  KVT_CHECK_POINTER(source_index);
  KVT_CHECK_POINTER(count);
  *source_index = 0;
  *count = 0;
  if ((request->flags & STORAGEREQUEST_DELTA) == 0) return true;
  // ApplyDelta writes its output to the buffer, so the delta is moved to the scratch and decoded
  // from there. Nothing else may use the scratch until then, which is why inflating has to come
  // first.
  if (request->buffer == nullptr || !GrowScratch(request, request->data_length)) return false;
  std::memcpy(request->scratch, request->buffer, static_cast<size_t>(request->data_length));
  VCDiff_SetDelta(request->decoder, request->scratch, request->data_length);
  if (!VCDiff_ReadWindow(request->decoder)) return false;
  *source_index = VCDiff_GetSourceIndex(request->decoder);
  *count = VCDiff_GetCount(request->decoder);
  KVT_LOG(LOG_DEBUG, 0, "VCDiff DestIndex(%d) SourceIndex(%d) Count(%d)", request->piece_index,
          *source_index, *count);
  return true;
}

namespace {

// The pieces of the child whose compact bytes overlap [begin, end): the
// first and last index, and where the first starts; false when none does.
bool PiecesReached(StorageRequest *child, int64_t begin, int64_t end, int32_t *low, int32_t *high,
                   int64_t *start) {
  *low = -1;
  *high = -1;
  int32_t piece = -1;
  int64_t piece_start = 0;
  for (StorageSegment *segment = child->first; segment != nullptr; segment = segment->next) {
    // The start is taken from the first segment of each piece, whatever its length, so that it
    // marks the piece and not the first overlapping segment.
    if (segment->piece_index != piece) {
      piece = segment->piece_index;
      piece_start = segment->compact_position;
    }
    int64_t from = segment->compact_position;
    // Half-open ranges that merely touch do not overlap. Segments without data, such as those of
    // padding only, are skipped.
    if (segment->length <= 0 || from + segment->length <= begin || from >= end) continue;
    if (*low < 0) {
      *low = piece;
      *start = piece_start;
    }
    *high = piece;
  }
  return *low >= 0;
}

} // namespace

bool StorageRequest_AddDeltaSource(StorageRequest *request, int32_t first, int32_t count) {
  CHECK_REQUEST(request);
  StorageRequest *child = request->child;
  KVT_CHECK_POINTER(child);
  request->source_offset = 0;
  // All named pieces are laid out first, only to learn their positions. These count from the first
  // piece, so the child must hold no pieces when this is called.
  for (int32_t k = 0; k < count; ++k) StorageRequest_AddPiece(child, first + k);
  int64_t begin = VCDiff_GetSourceSegmentPosition(request->decoder);
  int64_t size = VCDiff_GetSourceSegmentSize(request->decoder);
  // A segment that cannot be placed keeps every piece: the decoding refuses it.
  if (begin < 0 || size < 0 || begin > INT64_MAX - size) return true;
  int32_t low = -1, high = -1;
  int64_t start = 0;
  bool reached = size > 0 && PiecesReached(child, begin, begin + size, &low, &high, &start);
  // Each named piece is needed, so the layout just made is kept and source_offset stays 0.
  if (reached && low == first && high == first + count - 1) return true;
  // The reset also clears the child's storage and state, so a caller has to set them after this
  // function and not before.
  StorageRequest_Reset(child);
  // No piece is read for a window that copies nothing from the source; one
  // whose segment lies past every piece finds no bytes and fails.
  if (!reached) {
    // For an empty window ApplyDelta then computes position 0 and size 0, which fits a child
    // without data. For a window out of reach the offset stays 0, and the check there fails
    // because no bytes are available.
    request->source_offset = size == 0 ? begin : 0;
    return true;
  }
  for (int32_t index = low; index <= high; ++index) StorageRequest_AddPiece(child, index);
  // Example with first 10, count 3, 100 data bytes per piece and a window of 50 bytes at 120. It
  // touches 120 to 169, so only piece 11 is read and the offset is 100. ApplyDelta then looks for
  // the window at 120 - 100 = 20.
  request->source_offset = start;
  return true;
}

namespace {

// The lent runs that hold source bytes [position, position + size), placed
// from the segment's start as the decoder addresses them.
std::vector<VCDiffSourcePart> LentWindow(const StorageRequest *child, int64_t position, int64_t size) {
  std::vector<VCDiffSourcePart> window;
  int64_t end = position + size;
  for (int32_t k = 0; k < child->lent_count; ++k) {
    const VCDiffSourcePart &part = child->lent[k];
    // Each run is cut to the window. With runs at 0 and 100 of 100 bytes each and a window of 50
    // bytes at 80, the first gives 20 bytes placed at 0 and the second gives 30 placed at 20.
    int64_t from = std::max(position, part.start);
    int64_t to = std::min(end, part.start + part.length);
    if (from >= to) continue;
    window.push_back({part.bytes + (from - part.start), from - position, static_cast<int32_t>(to - from)});
  }
  return window;
}

} // namespace

bool StorageRequest_ApplyDelta(StorageRequest *request) {
  CHECK_REQUEST(request);
  if ((request->flags & STORAGEREQUEST_DELTA) == 0) return true;
  if (request->buffer == nullptr) return false;
  // The decoder addresses the source from its segment's start; the segment
  // lies at its position in the compact bytes of the pieces the header
  // names, of which the child holds those from source_offset on.
  int64_t position = VCDiff_GetSourceSegmentPosition(request->decoder) - request->source_offset;
  int64_t size = VCDiff_GetSourceSegmentSize(request->decoder);
  StorageRequest *child = request->child;
  uint8_t *source = nullptr;
  int64_t available = 0;
  // Lent bytes are not in a buffer, so they are reached through their runs and no buffer reference
  // is taken for them.
  bool lent = child != nullptr && child->lent != nullptr;
  if (lent) {
    available = child->data_length;
  } else if (child != nullptr) {
    StorageRequest_GetBuffer(child, 0, &source);
    available = source != nullptr ? child->data_length : 0;
  }
  // The window must lie wholly inside the source bytes that were really read. A short source read
  // therefore fails here and the decoder is not run.
  bool fits = position >= 0 && size >= 0 && position + size <= available;
  int32_t produced = 0;
  bool decoded = false;
  if (fits && lent) {
    std::vector<VCDiffSourcePart> window = LentWindow(child, position, size);
    VCDiff_SetSourceParts(request->decoder, window.data(), static_cast<int32_t>(window.size()), size);
    decoded = VCDiff_DecodeWindow(request->decoder, request->buffer, request->total, &produced);
    // The decoder was given the array of a local vector, so it is made to forget it before the
    // vector goes away.
    VCDiff_SetSource(request->decoder, nullptr, 0);
  } else if (fits) {
    VCDiff_SetSource(request->decoder, size > 0 ? source + position : nullptr, static_cast<int32_t>(size));
    decoded = VCDiff_DecodeWindow(request->decoder, request->buffer, request->total, &produced);
  }
  // Given back even when no pointer was returned, since GetBuffer counts the reference either way.
  // It must come before FreeBuffer, which aborts while a reference is held.
  if (child != nullptr && !lent) StorageRequest_ReleaseBuffer(child, &source);
  // The source pieces are needed no further: their bytes (several pieces per
  // request in flight) go back now, for the next source read, rather than
  // wait for the request's next delta.
  if (child != nullptr) FreeBuffer(child, true);
  // The child's bytes are gone by now on failure too, so another attempt has to read the source
  // again.
  if (!decoded) return false;
  request->data_length = produced;
  request->flags &= ~STORAGEREQUEST_DELTA;
  return true;
}

namespace {

// A request without a buffer can only be one that holds no piece: the
// source request of a read that fetched no delta still carries the padded
// form of its reset, and its layout step has nothing to move. Any other
// request without a buffer is refused.
bool LayOutNothing(StorageRequest *request, int32_t padded) {
  if (request->first != nullptr) return false;
  request->data_length = 0;
  // Only the padded bit is changed; padded is either 0 or that bit.
  request->flags = (request->flags & ~STORAGEREQUEST_PADDED) | padded;
  return true;
}

} // namespace

bool StorageRequest_RemovePadding(StorageRequest *request) {
  CHECK_REQUEST(request);
  if ((request->flags & STORAGEREQUEST_PADDED) == 0) return true;
  if (request->buffer == nullptr) return LayOutNothing(request, 0);
  // The end of the last segment, with its padding, is the end of the padded layout. The clearing
  // must come before data_length is set to 0 below, because it starts from the length actually
  // read.
  if (request->last != nullptr)
    ClearShortTail(request, int64_t{request->last->padded_position} + request->last->length + request->last->padding);
  int64_t padding = 0;
  request->data_length = 0;
  // Front to back, because a compact position is never beyond the padded one: each move goes down
  // and cannot reach a segment not yet moved. With 10 bytes and 6 of padding before 20 bytes, the
  // second segment moves from 16 to 10.
  for (StorageSegment *segment = request->first; segment != nullptr; segment = segment->next) {
    std::memmove(request->buffer + segment->compact_position, request->buffer + segment->padded_position,
                 static_cast<size_t>(segment->length));
    request->data_length += segment->length;
    padding += segment->padding;
  }
  // The bytes won by closing the gaps still hold old data. In the example above the length is 30,
  // and bytes 30 to 35 are cleared.
  std::memset(request->buffer + request->data_length, 0, static_cast<size_t>(padding));
  request->flags &= ~STORAGEREQUEST_PADDED;
  return true;
}

bool StorageRequest_AddPadding(StorageRequest *request) {
  CHECK_REQUEST(request);
  if ((request->flags & STORAGEREQUEST_PADDED) != 0) return true;
  if (request->buffer == nullptr) return LayOutNothing(request, STORAGEREQUEST_PADDED);
  if (request->last != nullptr) ClearShortTail(request, int64_t{request->last->compact_position} + request->last->length);
  int32_t length = 0;
  // Back to front, because here segments move up. With 10 bytes to be padded by 6 and then 20
  // bytes, the second segment goes from 10 to 16 first and only then are bytes 10 to 15 cleared;
  // the other way round its start would be lost.
  for (StorageSegment *segment = request->last; segment != nullptr; segment = segment->previous) {
    std::memmove(request->buffer + segment->padded_position, request->buffer + segment->compact_position,
                 static_cast<size_t>(segment->length));
    std::memset(request->buffer + segment->padded_position + segment->length, 0,
                static_cast<size_t>(segment->padding));
    length += segment->length + segment->padding;
  }
  // Set after the loop from the sum of lengths and padding, so the length now covers the zeros as
  // well.
  request->data_length = length;
  request->flags |= STORAGEREQUEST_PADDED;
  return true;
}

bool StorageRequest_CheckCompressed(StorageRequest *request) {
  CHECK_REQUEST(request);
  // Taken from the flags and not from the bytes, so it is true from ParseHeader until Inflate
  // succeeds.
  return (request->flags & STORAGEREQUEST_COMPRESSED) != 0;
}

bool StorageRequest_CheckEncrypted(StorageRequest *request) {
  CHECK_REQUEST(request);
  return (request->flags & STORAGEREQUEST_ENCRYPTED) != 0;
}
