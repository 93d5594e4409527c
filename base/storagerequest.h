// A storage request carries one or more consecutive pieces of a metafile
// through the storage engine: the segments that map the pieces onto byte
// ranges of files, one page-aligned buffer with the bytes, and the form the
// bytes are in (padded or compact layout, gzip or zlib, VCDIFF delta,
// encrypted). Each conversion acts only when the form calls for it.
//
// A request is reused piece after piece and its buffer is cleared neither
// when allocated nor in between: the first data-length bytes are always
// this piece's own. Sources
// count only bytes they put there, except the pads between files of a
// segment read, which the storage clears before the read starts; everything
// after reads no further than the data length.
//
// Piece header (objects of the piece sources; big-endian): "n+;a", 16-bit
// form flags, and with flag 4 the 32-bit index and 8-bit count of the
// source pieces of the delta.
//
// Encrypted form (big-endian): iteration count (2), salt length and salt,
// IV length and IV, check block length (a multiple of 16, at most 320) and
// the encrypted check block, check digest name (length 1) and digest, pad
// count P (1), data length L (4) and the encrypted data, integrity digest
// name (length 1) and the digest over everything before it. The key is
// PBKDF2-HMAC-SHA1 of the password; AES-CBC runs over the check block and
// then the data; the plaintext is the first L - P bytes.
#pragma once

#include <cstdint>

#include <zlib.h>

#include "core/core-class.h"

struct FileEntry;
struct MetaFile;
struct Storage;
struct VCDiff;
struct VCDiffSourcePart;

constexpr uint32_t STORAGEREQUEST_CLASS_ID = 0x1ff7d3a3;
constexpr uint32_t STORAGESEGMENT_RECORD_TAG = 0xd42c5dc2;

// Form flags.
enum : int32_t {
  STORAGEREQUEST_PADDED = 1,
  STORAGEREQUEST_COMPRESSED = 2,
  STORAGEREQUEST_DELTA = 4,
  STORAGEREQUEST_ENCRYPTED = 8,
};

enum : int32_t {
  STORAGEREQUEST_SLACK = 8192,          // usable bytes beyond Total
  STORAGEREQUEST_MIN_SCRATCH = 1024,
  STORAGEREQUEST_HEADER_SIZE = 6,
  STORAGEREQUEST_DELTA_HEADER_SIZE = 11,
  STORAGEREQUEST_MAX_CHECK_BLOCK = 320,
};

// Results of StorageRequest_Decrypt.
enum : int32_t {
  STORAGEREQUEST_DECRYPT_OK = 0,
  STORAGEREQUEST_DECRYPT_FORM = 6,      // the form is malformed
  STORAGEREQUEST_DECRYPT_INTEGRITY = 7, // the integrity digest differs
  STORAGEREQUEST_DECRYPT_PASSWORD = 8,  // the check block does not decrypt: wrong password
};

struct StorageSegment {
  uint32_t tag;
  FileEntry *file_entry;
  int64_t content_offset;
  int64_t file_offset;
  int32_t piece_index;
  int32_t compact_position;
  int32_t padded_position;
  int32_t length;
  int32_t padding;
  bool cached;
  // Read from cache bytes that an earlier read of the same piece stored and
  // checked: the piece need not be hashed again when all its segments are.
  bool cache_verified;
  uint64_t cache_stamp; // the cache entry this read stored, or copied unchecked; 0 none
  StorageSegment *next;
  StorageSegment *previous;
};

// Told once, on the thread that lets the buffer go, that the request's
// buffer was freed or the request deleted (growing the buffer is neither).
typedef void (*StorageRequestBufferGone)(void *user);

struct StorageRequest {
  ClassObject header;
  ClassInfo info;               // class "StorageRequest"
  StorageSegment *first;
  StorageSegment *last;
  int32_t segment_count;
  VCDiff *decoder;
  MetaFile *metafile;           // one reference or NULL
  Storage *storage;
  StorageRequest *child;        // the source request of a delta; owned
  double start_time;
  int32_t retry_count;
  int32_t state;
  int32_t flags;
  int32_t buffer_ref_count;     // changed atomically
  int32_t data_length;
  int32_t total;
  uint8_t *allocation;
  int32_t allocation_size;
  int32_t buffer_size;
  int32_t piece_index;
  z_stream inflate_stream;
  uint8_t *buffer;              // the allocation's start (a page boundary), or past a piece header taken off
  int32_t scratch_size;
  uint8_t *scratch;
  bool skipped;
  bool delta_allowed;
  int64_t source_offset;        // compact bytes of the delta's source pieces left out before the child's first
  StorageRequestBufferGone buffer_gone; // the watch on the buffer, or NULL
  void *buffer_gone_user;
  const VCDiffSourcePart *lent; // source bytes lent in place of a buffer, or NULL
  int32_t lent_count;
};

StorageRequest *StorageRequest_Create();
bool StorageRequest_Release(StorageRequest **request);
bool StorageRequest_Reset(StorageRequest *request);
bool StorageRequest_AddPiece(StorageRequest *request, int32_t index);
bool StorageRequest_HasPiece(StorageRequest *request, int32_t index);
bool StorageRequest_AllocateBuffer(StorageRequest *request);
// The same for a delta's source request: it takes first the source buffer
// the last decoding gave back (see StorageRequest_ApplyDelta).
bool StorageRequest_AllocateSourceBuffer(StorageRequest *request);
// The allocation is kept as a spare for the next AllocateBuffer of any
// request (a few at most), until StorageRequest_DropSpareBuffers.
bool StorageRequest_FreeBuffer(StorageRequest *request);
// The same for a buffer from StorageRequest_AllocateSourceBuffer: it is kept
// for the next source buffer.
bool StorageRequest_FreeSourceBuffer(StorageRequest *request);
void StorageRequest_DropSpareBuffers();
// Watches the buffer until it goes (see StorageRequestBufferGone); false,
// changing nothing, while a watch is set already.
bool StorageRequest_WatchBuffer(StorageRequest *request, StorageRequestBufferGone function, void *user);
// A delta's source bytes lent where they already are, in place of a buffer:
// count runs that hold the request's compact bytes in segment order, length
// bytes in all, as a read would leave them (no padding, no conversion left).
// The request copies neither the bytes nor the runs; gone is told once, as a
// buffer watch is, when the request lets them go: its buffer freed or
// allocated, or the request deleted. False, changing nothing, while the
// request holds a buffer or a watch.
bool StorageRequest_LendSource(StorageRequest *request, const VCDiffSourcePart *parts, int32_t count, int64_t length,
                               StorageRequestBufferGone gone, void *user);
bool StorageRequest_IsLent(StorageRequest *request);
// The lent runs (NULL and 0 when none).
const VCDiffSourcePart *StorageRequest_GetLent(StorageRequest *request, int32_t *count);
// Moves the buffer back to the allocation's start, over a piece header that
// StorageRequest_ParseHeader stepped past; each read into the request
// starts so.
bool StorageRequest_RewindBuffer(StorageRequest *request);
bool StorageRequest_GetBuffer(StorageRequest *request, int32_t position, uint8_t **pointer);
bool StorageRequest_ReleaseBuffer(StorageRequest *request, uint8_t **pointer);

int32_t StorageRequest_GetDataLength(StorageRequest *request);
bool StorageRequest_SetDataLength(StorageRequest *request, int32_t length);
bool StorageRequest_AddDataLength(StorageRequest *request, int32_t bytes);
int32_t StorageRequest_GetBufferSize(StorageRequest *request);
int32_t StorageRequest_GetTotal(StorageRequest *request);
bool StorageRequest_HasFlag(StorageRequest *request, int32_t bits);
bool StorageRequest_SetFlags(StorageRequest *request, int32_t flags);
int32_t StorageRequest_GetFlags(StorageRequest *request);
MetaFile *StorageRequest_GetMetaFile(StorageRequest *request);
// Keeps one reference on the metafile (NULL: none).
bool StorageRequest_SetMetaFile(StorageRequest *request, MetaFile *metafile);
int32_t StorageRequest_GetPieceIndex(StorageRequest *request);
bool StorageRequest_SetPieceIndex(StorageRequest *request, int32_t index);
int32_t StorageRequest_GetState(StorageRequest *request);
bool StorageRequest_SetState(StorageRequest *request, int32_t state);
bool StorageRequest_SetStorage(StorageRequest *request, Storage *storage);
Storage *StorageRequest_GetStorage(StorageRequest *request);
StorageRequest *StorageRequest_GetChild(StorageRequest *request);
// Takes over the child (the request releases it).
bool StorageRequest_SetChild(StorageRequest *request, StorageRequest *child);
double StorageRequest_GetStartTime(StorageRequest *request);
int32_t StorageRequest_GetRetryCount(StorageRequest *request);
bool StorageRequest_SetRetryCount(StorageRequest *request, int32_t count);
bool StorageRequest_AddRetry(StorageRequest *request);
bool StorageRequest_IsSkipped(StorageRequest *request);
bool StorageRequest_SetSkipped(StorageRequest *request, bool skipped);
bool StorageRequest_AllowsDelta(StorageRequest *request);
bool StorageRequest_SetDeltaAllowed(StorageRequest *request, bool allowed);

bool StorageRequest_FirstSegment(StorageRequest *request, StorageSegment **segment);
bool StorageRequest_NextSegment(StorageRequest *request, StorageSegment *segment,
                                StorageSegment **next);
int32_t StorageRequest_GetSegmentCount(StorageRequest *request);
bool StorageRequest_SetCached(StorageRequest *request, StorageSegment *segment, bool cached);
bool StorageRequest_IsFirstOfPiece(StorageRequest *request, StorageSegment *segment);
bool StorageRequest_IsLastOfPiece(StorageRequest *request, StorageSegment *segment);
bool StorageRequest_IsLastOfFile(StorageRequest *request, StorageSegment *segment);
bool StorageRequest_SameLayout(StorageRequest *request, StorageRequest *other);
// The same files, offsets and lengths, and also the same content and piece
// positions and padding: a cache entry one of them makes for a segment is the
// very entry the other would make.
bool StorageRequest_SamePlaces(StorageRequest *request, StorageRequest *other);

// True when a piece header was taken off the data (flags from it): the
// buffer then starts past it, the piece's bytes left where they arrived
// (moving megabytes down by a few bytes cost a tenth of an install's
// CPU). False
// when the data has none; *error is then 0, or 979 when the header is cut
// short.
bool StorageRequest_ParseHeader(StorageRequest *request, int32_t *error);
int32_t StorageRequest_Decrypt(StorageRequest *request, int32_t key_bits, const char *password,
                               int32_t password_length);
// 0 or a zlib result other than the end of the stream.
int32_t StorageRequest_Inflate(StorageRequest *request);
bool StorageRequest_PrepareDelta(StorageRequest *request, int32_t *source_index, int32_t *count);
// Adds to the child (its metafile set) those of the source pieces first to
// first + count - 1 that the prepared window's source segment reaches, and
// keeps where the first of them starts in the compact layout of them all:
// the header names the pieces on either side of the target's, and a window
// seldom copies from all of them.
bool StorageRequest_AddDeltaSource(StorageRequest *request, int32_t first, int32_t count);
// Decodes the window into the buffer from the child's source pieces (its
// buffer, or the bytes lent to it), then frees the child's buffer (kept for
// the next source read, see StorageRequest_AllocateSourceBuffer) or lets the
// lent bytes go, whether the decoding succeeded or not.
bool StorageRequest_ApplyDelta(StorageRequest *request);
bool StorageRequest_RemovePadding(StorageRequest *request);
bool StorageRequest_AddPadding(StorageRequest *request);
bool StorageRequest_CheckCompressed(StorageRequest *request);
bool StorageRequest_CheckEncrypted(StorageRequest *request);
