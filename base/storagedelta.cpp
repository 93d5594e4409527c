// The delta reader (see the header).
#include "base/storagedelta.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "base/metafile.h"
#include "base/offsetcache.h"
#include "base/piecelist.h"
#include "base/storage.h"
#include "base/storagerequest.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/vcdiffdecoder.h"
#include "core/webget.h"

static const char kModule[] = "base/storagedelta";

namespace {

#define CHECK_DELTA(delta) KVT_CHECK_CLASS((delta), STORAGEDELTA_CLASS_ID)

void Log(StorageDelta *delta, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (delta->log_function != nullptr) delta->log_function(delta->log_user, "%s", line);
  else KVT_LOG(LOG_DEBUG, 0, "StorageDelta %s", line);
}

// The cache's lines go to the delta's log.
void CacheLog(void *user, const char *format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  Log(static_cast<StorageDelta *>(user), "%s", line);
}

} // namespace

struct DeltaLend;

// One source read, waiting or in flight; holds a reference on the delta.
struct DeltaRead {
  StorageDelta *delta;
  StorageRequest *request;
  StorageOperation *operation;
  StorageDeltaCompletion completion;
  DeltaLend *lend;   // while the pieces the cache lacks are read, or NULL
  bool lend_refused; // the source is read whole
};

namespace {

void Finish(DeltaRead *read, int32_t code, int32_t code_ex) {
  StorageDelta *delta = read->delta;
  read->completion(delta, read->request, read->operation, code, code_ex);
  StorageDelta_Release(&read->delta);
  delete read;
}

void ReadDone(Storage *, void *user, void *, int32_t code, int32_t code_ex);
void StartWaiting(StorageDelta *delta);

// A source buffer from its read until it goes; holds a reference on the
// delta and on the queue where the delta runs.
struct DeltaHold {
  StorageDelta *delta;
  EventQueue *queue;
};

void ResumeEvent(void *context, void *) {
  StorageDelta *delta = static_cast<StorageDelta *>(context);
  StartWaiting(delta);
  StorageDelta_Release(&delta);
}

// On the thread that freed the buffer. The owner is woken only when a read
// waits (the count is lowered first, so a read queued meanwhile sees the
// room itself): the owner's own frees at the end of a phase post nothing.
void LetGo(DeltaHold *hold) {
  StorageDelta *delta = hold->delta;
  delta->data.held.fetch_sub(1);
  if (delta->data.waiting_count.load() > 0)
    EventQueue_Post(hold->queue, Class_AddRef(delta), nullptr, 0, ResumeEvent, kModule, __LINE__);
  EventQueue_Release(&hold->queue);
  StorageDelta_Release(&hold->delta);
}

void EndHold(void *user) {
  DeltaHold *hold = static_cast<DeltaHold *>(user);
  LetGo(hold);
  delete hold;
}

} // namespace

// A source lent in place of a read: its segments' bytes pinned in the
// cache and, for pieces the cache lacked, read into a fill buffer of their
// own. It counts as a held source buffer, so that lent and read sources
// take turns as before.
struct DeltaLend {
  DeltaHold hold;
  OffsetCache *cache;               // one reference
  StorageRequest *fill;             // the pieces the cache lacked, or NULL
  std::vector<OffsetCachePin> pins; // one per segment with bytes; unpinned: from the fill
  std::vector<VCDiffSourcePart> parts;
  int64_t length;
};

namespace {


void FreeLend(DeltaLend *lend) {
  if (lend->cache != nullptr) {
    OffsetCache_UnpinAll(lend->cache, lend->pins.data(), static_cast<int32_t>(lend->pins.size()));
    OffsetCache_Release(&lend->cache);
  }
  if (lend->fill != nullptr) {
    StorageRequest_FreeSourceBuffer(lend->fill);
    StorageRequest_Release(&lend->fill);
  }
  delete lend;
}

void EndLend(void *user) {
  DeltaLend *lend = static_cast<DeltaLend *>(user);
  DeltaHold hold = lend->hold;
  FreeLend(lend);
  LetGo(&hold);
}

// A pin for each of the source request's segments with bytes, in order, with
// its piece's check; false when a piece has no bytes or no digest, or the
// segments do not follow one another.
bool PinsFor(StorageRequest *source, DeltaLend *lend) {
  PieceList *pieces = MetaFile_GetPieceList(StorageRequest_GetMetaFile(source));
  bool piece_has_bytes = true;
  lend->length = 0;
  StorageSegment *segment = nullptr;
  for (bool more = StorageRequest_FirstSegment(source, &segment); more;
       more = StorageRequest_NextSegment(source, segment, &segment)) {
    if (StorageRequest_IsFirstOfPiece(source, segment)) {
      if (!piece_has_bytes) return false;
      piece_has_bytes = false;
    }
    if (segment->length <= 0) continue;
    if (segment->compact_position != lend->length) return false;
    OffsetCachePin pin{};
    pin.key = segment->content_offset;
    pin.length = segment->length;
    pin.check_size = Storage_GetPieceCheck(pieces, segment->piece_index, pin.check);
    if (pin.check_size <= 0) return false;
    lend->pins.push_back(pin);
    lend->parts.push_back({nullptr, lend->length, segment->length});
    lend->length += segment->length;
    piece_has_bytes = true;
  }
  return piece_has_bytes && !lend->pins.empty();
}

// Each source segment with bytes and the pin made for it, in order.
template <typename Visit> void EachPinned(StorageRequest *source, DeltaLend *lend, Visit visit) {
  size_t k = 0;
  StorageSegment *segment = nullptr;
  for (bool more = StorageRequest_FirstSegment(source, &segment); more;
       more = StorageRequest_NextSegment(source, segment, &segment)) {
    if (segment->length <= 0) continue;
    visit(segment, lend->pins[k], lend->parts[k]);
    ++k;
  }
}

// The pieces with a segment the cache lacks are read whole into the fill;
// their segments the cache has are let go. NULL when it lacks none.
StorageRequest *FillFor(StorageRequest *source, DeltaLend *lend, OffsetCache *cache) {
  std::vector<int32_t> lacking;
  EachPinned(source, lend, [&](StorageSegment *segment, OffsetCachePin &pin, VCDiffSourcePart &) {
    if (pin.bytes == nullptr && (lacking.empty() || lacking.back() != segment->piece_index))
      lacking.push_back(segment->piece_index);
  });
  if (lacking.empty()) return nullptr;
  EachPinned(source, lend, [&](StorageSegment *segment, OffsetCachePin &pin, VCDiffSourcePart &) {
    if (pin.bytes == nullptr || std::find(lacking.begin(), lacking.end(), segment->piece_index) == lacking.end())
      return;
    OffsetCache_UnpinAll(cache, &pin, 1);
    pin.bytes = nullptr;
  });
  StorageRequest *fill = StorageRequest_Create();
  StorageRequest_SetMetaFile(fill, StorageRequest_GetMetaFile(source));
  for (int32_t index : lacking) StorageRequest_AddPiece(fill, index);
  return fill;
}

// Points the runs of unpinned segments into the fill, whose read left its
// pieces in the same order; false when its layout is not the source's.
bool PlaceFill(StorageRequest *source, DeltaLend *lend) {
  uint8_t *base = nullptr;
  StorageRequest_GetBuffer(lend->fill, 0, &base);
  bool padded = StorageRequest_HasFlag(lend->fill, STORAGEREQUEST_PADDED);
  int64_t held = StorageRequest_GetDataLength(lend->fill);
  StorageSegment *from = nullptr;
  bool more = StorageRequest_FirstSegment(lend->fill, &from);
  bool fits = base != nullptr;
  EachPinned(source, lend, [&](StorageSegment *segment, OffsetCachePin &pin, VCDiffSourcePart &part) {
    if (pin.bytes != nullptr) return;
    while (more && from->length <= 0) more = StorageRequest_NextSegment(lend->fill, from, &from);
    if (!fits || !more || from->content_offset != segment->content_offset || from->length != segment->length) {
      fits = false;
      return;
    }
    int64_t at = padded ? from->padded_position : from->compact_position;
    fits = at + from->length <= held;
    part.bytes = base + at;
    more = StorageRequest_NextSegment(lend->fill, from, &from);
  });
  StorageRequest_ReleaseBuffer(lend->fill, &base);
  return fits;
}

// Each segment with bytes as a cached one: verified (the fill's read checked
// its own), or named by its entry's stamp for the check to mark.
bool MarkSegments(StorageRequest *source, DeltaLend *lend) {
  bool all = true;
  StorageSegment *segment = nullptr;
  for (bool more = StorageRequest_FirstSegment(source, &segment); more;
       more = StorageRequest_NextSegment(source, segment, &segment)) {
    segment->cached = false;
    segment->cache_verified = false;
    segment->cache_stamp = 0;
  }
  EachPinned(source, lend, [&](StorageSegment *segment, OffsetCachePin &pin, VCDiffSourcePart &) {
    segment->cached = true;
    segment->cache_verified = pin.bytes == nullptr || pin.verified;
    segment->cache_stamp = segment->cache_verified ? 0 : pin.stamp;
    all = all && segment->cache_verified;
  });
  return all;
}

enum LendResult { kNotLent, kLentChecked, kLentUnchecked, kFilling };

// Lends the source request the bytes the lend holds; owns the lend from here.
LendResult GiveLend(StorageDelta *delta, StorageRequest *source, DeltaLend *lend) {
  for (size_t k = 0; k < lend->pins.size(); ++k) lend->parts[k].bytes = lend->pins[k].bytes;
  if (lend->fill != nullptr && !PlaceFill(source, lend)) {
    FreeLend(lend);
    return kNotLent;
  }
  if (!StorageRequest_LendSource(source, lend->parts.data(), static_cast<int32_t>(lend->parts.size()), lend->length,
                                 EndLend, lend)) {
    FreeLend(lend);
    return kNotLent;
  }
  Class_AddRef(delta);
  lend->hold.delta = delta;
  EventQueue_Assign(&lend->hold.queue, Storage_GetEventQueue(delta->source_storage));
  delta->data.held.fetch_add(1);
  StorageRequest_SetStorage(source, delta->source_storage);
  return MarkSegments(source, lend) ? kLentChecked : kLentUnchecked;
}

void FillDone(Storage *, void *user, void *, int32_t code, int32_t code_ex);

// Lends the source request its pieces' bytes where the cache holds them,
// instead of reading them all into a buffer of their own: a decoding then
// holds no copy of what the cache has. Pieces the cache lacks are read first
// (kFilling: FillDone goes on). Bytes not yet checked against the installed
// digests must be (Storage_CheckLent) before they are decoded from. kNotLent
// changes nothing.
LendResult Lend(StorageDelta *delta, DeltaRead *read, StorageRequest *source) {
  // Bytes a read would convert are not what the cache holds.
  const int32_t converting = STORAGE_FLAG_GZIP | STORAGE_FLAG_VCDIFF | STORAGE_FLAG_AES256;
  if ((Storage_GetFlags(delta->source_storage) & converting) != 0 || OffsetCache_GetSize(delta->cache) == 0)
    return kNotLent;
  auto lend = std::make_unique<DeltaLend>();
  if (!PinsFor(source, lend.get())) return kNotLent;
  Class_AddRef(delta->cache);
  lend->cache = delta->cache;
  OffsetCache_PinPresent(delta->cache, lend->pins.data(), static_cast<int32_t>(lend->pins.size()));
  lend->fill = FillFor(source, lend.get(), delta->cache);
  if (lend->fill == nullptr) return GiveLend(delta, source, lend.release());
  if (!StorageRequest_AllocateSourceBuffer(lend->fill)) {
    FreeLend(lend.release());
    return kNotLent;
  }
  read->lend = lend.release();
  delta->data.reading++;
  Storage_Read(delta->source_storage, read->lend->fill, delta->cache, read, FillDone);
  return kFilling;
}

// A source request still watched keeps its hold: its buffer is the same one.
void Hold(StorageDelta *delta, StorageRequest *source) {
  DeltaHold *hold = new DeltaHold{delta, nullptr};
  if (!StorageRequest_WatchBuffer(source, EndHold, hold)) {
    delete hold;
    return;
  }
  Class_AddRef(delta);
  EventQueue_Assign(&hold->queue, Storage_GetEventQueue(delta->source_storage));
  delta->data.held.fetch_add(1);
}

// Starts waiting reads while fewer than the bounds are in flight and held.
void StartWaiting(StorageDelta *delta) {
  while (delta->data.reading < STORAGEDELTA_READS_AT_ONCE && delta->data.held.load() < STORAGEDELTA_SOURCES_HELD &&
         !delta->data.waiting.empty()) {
    DeltaRead *read = delta->data.waiting.front();
    delta->data.waiting.pop_front();
    delta->data.waiting_count.fetch_sub(1);
    StorageRequest *source = StorageRequest_GetChild(read->request);
    LendResult lent = read->lend_refused ? kNotLent : Lend(delta, read, source);
    if (lent == kFilling) continue;
    if (lent == kLentChecked) {
      delta->read_bytes += StorageRequest_GetDataLength(source);
      Finish(read, 0, 0);
      continue;
    }
    if (lent == kLentUnchecked) {
      delta->data.reading++;
      Storage_CheckLent(delta->source_storage, source, delta->cache, read, ReadDone);
      continue;
    }
    if (!StorageRequest_AllocateSourceBuffer(source)) {
      Finish(read, WEBGET_ERROR_VCDIFF, 0);
      continue;
    }
    Hold(delta, source);
    delta->data.reading++;
    Storage_Read(delta->source_storage, source, delta->cache, read, ReadDone);
  }
}

// The lacking pieces are read and checked: the source is lent, and checked
// where the cache's bytes were not. A failed fill fails the read as reading
// the whole source would have, on the same pieces.
void FillDone(Storage *, void *user, void *, int32_t code, int32_t code_ex) {
  DeltaRead *read = static_cast<DeltaRead *>(user);
  StorageDelta *delta = read->delta;
  StorageRequest *source = StorageRequest_GetChild(read->request);
  DeltaLend *lend = read->lend;
  read->lend = nullptr;
  delta->data.reading--;
  Class_AddRef(delta);
  LendResult lent = kNotLent;
  if (code == 0) lent = GiveLend(delta, source, lend);
  else FreeLend(lend);
  if (lent == kLentUnchecked) {
    delta->data.reading++;
    Storage_CheckLent(delta->source_storage, source, delta->cache, read, ReadDone);
  } else if (lent == kNotLent && code == 0) {
    // Placed wrong: the whole source is read, as without the cache.
    delta->data.waiting.push_front(read);
    delta->data.waiting_count.fetch_add(1);
    read->lend_refused = true;
  }
  StartWaiting(delta);
  if (lent == kLentChecked) delta->read_bytes += StorageRequest_GetDataLength(source);
  if (lent == kLentChecked || code != 0) Finish(read, code, code_ex);
  StorageDelta_Release(&delta);
}

void ReadDone(Storage *, void *user, void *, int32_t code, int32_t code_ex) {
  DeltaRead *read = static_cast<DeltaRead *>(user);
  StorageDelta *delta = read->delta;
  StorageRequest *source = StorageRequest_GetChild(read->request);
  if (code == 0) delta->read_bytes += StorageRequest_GetDataLength(source);
  // A failed read's bytes decode nothing: its hold ends here, not whenever
  // the request is used again.
  else StorageRequest_FreeBuffer(source);
  delta->data.reading--;
  // A next read that may start goes first (after a failure, or with room for
  // more source buffers): its disk work overlaps this piece's completion.
  Class_AddRef(delta);
  StartWaiting(delta);
  Finish(read, code, code_ex);
  StorageDelta_Release(&delta);
}

// The source range must name installed pieces and a bounded number of
// bytes; counted in 64 bits, as the header's index is a full 32-bit field.
bool SourceRangeFits(MetaFile *installed, int32_t first, int32_t count) {
  PieceList *pieces = MetaFile_GetPieceList(installed);
  int64_t total = PieceList_GetPieceTotal(pieces);
  int64_t begin = first;
  int64_t end = begin + count; // one past the last
  if (begin < 0 || count < 0 || end > total) return false;
  return static_cast<int64_t>(count) * PieceList_GetPieceSize(pieces) <= STORAGEDELTA_MAX_SOURCE_BYTES;
}

void Delete(void *address) {
  StorageDelta **pointer = static_cast<StorageDelta **>(address);
  StorageDelta *delta = *pointer;
  // Others may hold the cache longer (a copy fills it): it no longer logs here.
  OffsetCache_SetLogCallback(delta->cache, nullptr, nullptr);
  OffsetCache_Release(&delta->cache);
  Storage_Assign(&delta->source_storage, nullptr);
  delta->data.~StorageDeltaData();
  KVT_FREE(delta);
  *pointer = nullptr;
}

} // namespace

StorageDelta *StorageDelta_Create() {
  StorageDelta *delta = KVT_CLASS_CREATE(StorageDelta, STORAGEDELTA_CLASS_ID, Delete);
  new (&delta->data) StorageDeltaData();
  delta->cache = OffsetCache_Create();
  OffsetCache_SetLogCallback(delta->cache, delta, CacheLog);
  return delta;
}

bool StorageDelta_Release(StorageDelta **delta) { return KVT_RELEASE_CLASS(delta, STORAGEDELTA_CLASS_ID); }

bool StorageDelta_SetLogCallback(StorageDelta *delta, void *user, StorageDeltaLogFunction function) {
  CHECK_DELTA(delta);
  delta->log_user = user;
  delta->log_function = function;
  return true;
}

bool StorageDelta_SetSourceStorage(StorageDelta *delta, Storage *storage) {
  CHECK_DELTA(delta);
  Storage_Assign(&delta->source_storage, storage);
  return true;
}

bool StorageDelta_Configure(StorageDelta *delta, Dictionary *app_config, Dictionary *dict) {
  CHECK_DELTA(delta);
  int64_t size = 0;
  bool found = dict != nullptr && Dictionary_GetInt64(dict, "deltaCacheSize", &size);
  if (!found) found = app_config != nullptr && Dictionary_GetInt64Path(app_config, "storage.deltaCacheSize", &size);
  if (!found) {
    Log(delta, "Configuration dictionary missing %s", "deltaCacheSize");
    return false;
  }
  // The pool is addressed in 32 bits; a larger figure keeps the largest pool it can.
  if (size > INT32_MAX) size = INT32_MAX;
  OffsetCache_SetSize(delta->cache, static_cast<int32_t>(size < 0 ? 0 : size));
  return true;
}

bool StorageDelta_Read(StorageDelta *delta, StorageRequest *request, StorageOperation *operation,
                       StorageDeltaCompletion completion) {
  CHECK_DELTA(delta);
  KVT_CHECK_POINTER(request);
  KVT_CHECK_POINTER(completion);
  StorageRequest *source = StorageRequest_GetChild(request);
  KVT_CHECK_POINTER(source);
  // Source bytes a failed piece left behind end their hold before this read
  // waits for room.
  StorageRequest_FreeBuffer(source);
  StorageRequest_Reset(source);
  MetaFile *installed = StorageRequest_GetMetaFile(source);
  int32_t first = 0;
  int32_t count = 0;
  if (!StorageRequest_PrepareDelta(request, &first, &count)) {
    completion(delta, request, operation, WEBGET_ERROR_VCDIFF, 0);
    return true;
  }
  if (count == 0) {
    completion(delta, request, operation, 0, 0);
    return true;
  }
  if (installed == nullptr || delta->source_storage == nullptr || !SourceRangeFits(installed, first, count)) {
    Log(delta, "Delta source out of range (%d) (%d)", first, count);
    completion(delta, request, operation, WEBGET_ERROR_VCDIFF, 0);
    return true;
  }
  StorageRequest_AddDeltaSource(request, first, count);
  if (StorageRequest_GetTotal(source) == 0) {
    completion(delta, request, operation, 0, 0);
    return true;
  }
  Class_AddRef(delta);
  delta->data.waiting.push_back(new DeltaRead{delta, request, operation, completion, nullptr, false});
  delta->data.waiting_count.fetch_add(1);
  StartWaiting(delta);
  return true;
}

bool StorageDelta_ClearCache(StorageDelta *delta) {
  CHECK_DELTA(delta);
  return OffsetCache_Clear(delta->cache);
}

bool StorageDelta_ReleaseCache(StorageDelta *delta) {
  CHECK_DELTA(delta);
  return OffsetCache_SetSize(delta->cache, 0);
}

bool StorageDelta_Reset(StorageDelta *delta) {
  CHECK_DELTA(delta);
  delta->read_bytes = 0;
  return OffsetCache_ResetStatistics(delta->cache);
}

int64_t StorageDelta_GetReadBytes(StorageDelta *delta) {
  CHECK_DELTA(delta);
  return delta->read_bytes;
}

OffsetCache *StorageDelta_GetCache(StorageDelta *delta) {
  CHECK_DELTA(delta);
  return delta->cache;
}

bool StorageDelta_GetStatus(StorageDelta *delta, Dictionary *dict) {
  CHECK_DELTA(delta);
  KVT_CHECK_POINTER(dict);
  Dictionary_AddInt64(dict, "readBytes", delta->read_bytes, nullptr);
  Dictionary *cache = nullptr;
  Dictionary_AddDictionary(dict, "cache", &cache, nullptr);
  if (cache != nullptr) OffsetCache_GetStatus(delta->cache, cache);
  return true;
}
