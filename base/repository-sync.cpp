// The repository's operations: the step with its state update, refresh,
// synchronisation and erase, the request pool and storage choice lent to the
// copies, and the classifier that answers every failure with a retry time
// or an instruction to ignore it. Everything runs on the owner thread.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "base/alias.h"
#include "base/catalog.h"
#include "base/metafile.h"
#include "base/offsetcache.h"
#include "base/piecelist.h"
#include "base/repository.h"
#include "base/storage.h"
#include "base/storagecleanup.h"
#include "base/storageclock.h"
#include "base/storagecopy.h"
#include "base/storagedelta.h"
#include "base/storagerequest.h"
#include "core/auth.h"
#include "core/bitfield.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/url.h"

// Drives a repository through refresh, synchronisation and erase, one small step per
// Repository_Process call. Each step rebuilds the state flags from the action flags and the state
// of the parts, runs at most one phase on them, and then lets the cleanups and storages progress.
// Refresh settles the alias and catalog, which synchronisation needs before it loads the remote
// metafile, copies, applies, cleans and saves. The copies call back into this code for a remote
// storage, a request from the shared pool, delta sources and the answer to an error. Errors pass
// through Repository_HandleError, whose record also feeds the stall test.
static const char kModule[] = "base/repository-sync";

namespace {

#define CHECK_REPOSITORY(repository) KVT_CHECK_CLASS((repository), REPOSITORY_CLASS_ID)

constexpr int32_t kPathSize = 4096;
constexpr int32_t kUrlSize = 8192;

// ---- The per-process generator of the random part ------------------------------------------------

struct RandomState {
  // Each draw changes the generator's state, so draws must not overlap.
  std::mutex lock;
  std::mt19937 generator{std::random_device{}()};
};

// Created on first use and never deleted, so it stays usable while other static objects are being
// destroyed at exit.
RandomState &Random() {
  static RandomState *state = new RandomState();
  return *state;
}

// The platform error in code_ex is looked at only for code 964; under another code the same number
// is not taken for a lock or a full disk.
bool IsLockOrFull(int32_t code, int32_t code_ex) {
  return code == 964 && (Platform_IsErrorLocked(static_cast<uint32_t>(code_ex)) ||
                         Platform_IsErrorNotEnoughSpace(static_cast<uint32_t>(code_ex)));
}

bool Authenticate(Repository *repository, const char *url) {
  // An https address gets authentication only when the repository requires it; an address with
  // another scheme gets it whenever authentication is enabled.
  return Authenticate_Enabled() && (!Url_HasScheme(url, "https") || repository->require_authentication);
}

bool HasFlag(Repository *repository, uint32_t bit) { return (repository->state_flags & bit) != 0; }

// Log callback for the storages: user must be the repository. Lines are cut at 1023 characters.
void ForwardLog(void *user, const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  Repository_Log(static_cast<Repository *>(user), "%s", line);
}

} // namespace

// ---- Retry times --------------------------------------------------------------------------------

int32_t Repository_RandomRetryDelay() {
  RandomState &state = Random();
  std::lock_guard<std::mutex> hold(state.lock);
  // Gives 0 to 14 whole seconds, which spreads out retries that would otherwise fall together.
  return static_cast<int32_t>(state.generator() % 15);
}

// Doubles from 15 seconds and stops at 120: counts 1, 2, 3 and 4 give 15, 30, 60 and 120, and
// higher counts stay at 120, each plus 0 to 14 random seconds. A count of 0 or less gives 0 with
// no random part, so a first failure is retried at once.
double Repository_RetryDelay(Repository *, int32_t count) {
  if (count <= 0) return 0;
  int32_t shift = count - 1 < 3 ? count - 1 : 3;
  return 15.0 * static_cast<double>(1 << shift) + Repository_RandomRetryDelay();
}

// ---- The classifier -------------------------------------------------------------------------------

int32_t Repository_HandleError(Repository *repository, int32_t source, int32_t index, int32_t count, int32_t type,
                               int32_t code, int32_t code_ex, double *retry_time) {
  CHECK_REPOSITORY(repository);
  KVT_CHECK_POINTER(retry_time);
  // Taken once, so that the retry time and the logged delay are measured from the same moment.
  double now = StorageClock_Now();
  uint32_t platform = static_cast<uint32_t>(code_ex);
  int32_t response = REPOSITORY_RESPONSE_RETRY_AT;
  double retry = now;
  auto answer = [&](int32_t r, double t) {
    response = r;
    retry = t;
  };
  // Tested before the source, so these codes get the same answer of 30 to 44 seconds wherever they
  // come from.
  if ((code == 994 && code_ex == 58) || code == 972 || (code == 989 && code_ex == 9)) {
    answer(3, now + 30 + Repository_RandomRetryDelay()); // 1
  } else if (source == REPOSITORY_SOURCE_METAFILE_LOCAL) {
    // Of the local metafile's failures only a locked read and a failed erase are given a wait of 5
    // seconds; the rest take the last branch, with no wait.
    if (type == REPOSITORY_TYPE_READ && code == 964 && Platform_IsErrorLocked(platform)) answer(3, now + 5); // 2
    else if (type == REPOSITORY_TYPE_ERASE && code == 964) answer(4, now + 5);                             // 3
    else answer(5, now);                                                                                    // 4
  } else if (source == REPOSITORY_SOURCE_METAFILE_REMOTE) {
    // count is the number of earlier failures, as the log's count + 1 shows, so the delay is 0 the
    // first time and grows from the second on.
    answer(3, now + Repository_RetryDelay(repository, count)); // 5
  } else if (source == REPOSITORY_SOURCE_STORAGE_LOCAL) {
    // The order matters: a lock or a full disk is caught before the tests on the type and on
    // missing content, so it is waited out even when it hits a read.
    if (code == 960) answer(3, now + Repository_RetryDelay(repository, count)); // 6
    else if (IsLockOrFull(code, code_ex)) answer(4, now + 5);                   // 7
    else if (type != REPOSITORY_TYPE_READ) answer(4, now + 5);                  // 8
    else if ((code == 964 && Platform_IsErrorMissing(platform)) || code == 962 || code == 979)
      answer(5, now); // 9
    else answer(4, now + 5); // 10
  } else if (source == REPOSITORY_SOURCE_STORAGE_PENDING) {
    // 11: a failed read of the pending area only means the piece is not
    // there yet. A write or file completion that failed for a lock or a full
    // disk left the content unwritten: it must be done again, never ignored.
    if (type == REPOSITORY_TYPE_READ) answer(5, now);
    else answer(4, now + 5); // 12
  } else if (source == REPOSITORY_SOURCE_STORAGE_REMOTE) {
    answer(3, now + Repository_RetryDelay(repository, count)); // 13
  } else if (source == REPOSITORY_SOURCE_STORAGE_DELTA) {
    // A failed erase waits a fixed 5 seconds; other delta failures use the growing delay.
    if (type == REPOSITORY_TYPE_ERASE) answer(4, now + 5);             // 14
    else answer(3, now + Repository_RetryDelay(repository, count)); // 15
  } else {
    answer(3, now + Repository_RetryDelay(repository, count)); // 16
  }
  *retry_time = retry;
  // An ignored error leaves the error count and the last error untouched, so it cannot make the
  // repository look stalled.
  if (response == REPOSITORY_RESPONSE_IGNORE) {
    Repository_LogVerbose(repository,
                          "Ignore Error: Source(%d) Index(%d) Count(%d) Type (%d) Code(%d) CodeEx(%d) Response(%d) "
                          "Retry(%.2f)",
                          source, index, count + 1, type, code, code_ex, response, retry - now);
    return response;
  }
  // Stalled and the configuration error path depend on these fields describing the latest error
  // that was not ignored.
  repository->error_count++;
  repository->last_error_source = source;
  repository->last_error_index = index;
  repository->last_error_type = type;
  repository->last_error_code = code;
  repository->last_error_code_ex = code_ex;
  Repository_Log(repository,
                 "Error: Source(%d) Index(%d) Count(%d) Type (%d) Code(%d) CodeEx(%d) Response(%d) Retry(%.2f)", source,
                 index, count + 1, type, code, code_ex, response, retry - now);
  return response;
}

int32_t Repository_OnCopyError(StorageCopy *, void *user, StorageRequest *request, int32_t kind, int32_t index,
                               int32_t count, int32_t type, int32_t code, int32_t code_ex, double *retry_time) {
  // Takes the general answer from Repository_HandleError first and then overrides it for two cases
  // that concern the request itself.
  Repository *repository = static_cast<Repository *>(user);
  CHECK_REPOSITORY(repository);
  // Indexed by the copy's kind: 0 remote, 1 local, 2 pending, 3 delta. The order must match the
  // kinds the copy reports.
  static const int32_t kSourceOf[] = {REPOSITORY_SOURCE_STORAGE_REMOTE, REPOSITORY_SOURCE_STORAGE_LOCAL,
                                      REPOSITORY_SOURCE_STORAGE_PENDING, REPOSITORY_SOURCE_STORAGE_DELTA};
  if (kind < 0 || kind > 3) KVT_ABORT("Invalid error source (%d)", kind);
  int32_t source = kSourceOf[kind];
  double now = StorageClock_Now();
  int32_t response = Repository_HandleError(repository, source, index, count, type, code, code_ex, retry_time);
  // Drops the cached source bytes after a real failure, so that the retry does not build on them.
  // An ignored error keeps the cache.
  if (response != REPOSITORY_RESPONSE_IGNORE) StorageDelta_ClearCache(repository->delta);
  if (request != nullptr && response != REPOSITORY_RESPONSE_IGNORE) {
    // Tested before the delta case, so this failure waits 60 to 74 seconds and leaves deltas
    // allowed for the request.
    if (code == 994 && code_ex == 28) {
      *retry_time = now + 60 + Repository_RandomRetryDelay();
      response = REPOSITORY_RESPONSE_RETRY_AT;
    } else if (StorageRequest_AllowsDelta(request) && !IsLockOrFull(code, code_ex)) {
      // The delta is given up and the piece retried at once without it. With the permission now
      // off, a further failure of the same request keeps the classifier's retry time. Locks and
      // full disks do not come here, since fetching without a delta would not cure them.
      Repository_Log(repository, "Disabling vcdiff (%d)", index);
      StorageRequest_SetDeltaAllowed(request, false);
      repository->delta_failures++;
      *retry_time = now;
      response = REPOSITORY_RESPONSE_RETRY_AT;
    }
  }
  if (response == REPOSITORY_RESPONSE_IGNORE) {
    // Takes an ignored failure back out of the storage's error count. Delta and pending failures
    // are both charged to the pending storage.
    if (source == REPOSITORY_SOURCE_STORAGE_LOCAL) Storage_DecrementErrorCount(repository->local_storage);
    else if (source == REPOSITORY_SOURCE_STORAGE_DELTA || source == REPOSITORY_SOURCE_STORAGE_PENDING)
      Storage_DecrementErrorCount(repository->pending_storage);
  }
  return response;
}

// ---- Storage choice and the request pool -----------------------------------------------------------

void Repository_OnSelectStorage(StorageCopy *, void *user, Storage **storage) {
  Repository *repository = static_cast<Repository *>(user);
  CHECK_REPOSITORY(repository);
  KVT_CHECK_POINTER(storage);
  Storage *least = nullptr;
  int32_t least_pending = 0;
  int32_t least_errors = 0;
  // Fewest pending requests wins, and fewer errors decides between equals: with 2 pending each, a
  // storage with 1 error beats one with 5. On a full tie the earlier entry stays.
  for (RepositoryRemote &remote : repository->data.remotes) {
    if (!remote.active) continue;
    int32_t pending = Storage_GetPendingRequests(remote.storage);
    int32_t errors = Storage_GetErrorCount(remote.storage);
    if (least == nullptr || pending < least_pending || (pending == least_pending && errors < least_errors)) {
      least = remote.storage;
      least_pending = pending;
      least_errors = errors;
    }
  }
  // At least one remote must be active here; SetUpSync ensures it by refusing an empty list of
  // remotes.
  KVT_ASSERT(least != nullptr, "Unable to find storage member (%s)", "LeastMember != NULL");
  *storage = least;
}

// Must not be called while a copy holds a request: shrinking releases entries whether busy or not,
// and the rest are marked free below, so they could be lent twice.
bool Repository_SetRequestCount(Repository *repository, int32_t count) {
  CHECK_REPOSITORY(repository);
  std::vector<RepositoryRequestEntry> &pool = repository->data.requests;
  if (count < 0) count = 0;
  while (static_cast<int32_t>(pool.size()) > count) {
    StorageRequest_Release(&pool.front().request);
    pool.erase(pool.begin());
  }
  double now = StorageClock_Now();
  while (static_cast<int32_t>(pool.size()) < count) {
    StorageRequest *request = StorageRequest_Create();
    // The child request serves the reading of a delta's source pieces, as Repository_OnDeltaSource
    // shows.
    StorageRequest_SetChild(request, StorageRequest_Create());
    pool.push_back({request, false, now});
  }
  for (RepositoryRequestEntry &entry : pool) entry.busy = false;
  // The copies are told the count as configured; how many are busy at once is limited separately,
  // when a request is acquired.
  if (repository->apply != nullptr) StorageCopy_SetRequests(repository->apply, count);
  if (repository->copy != nullptr) StorageCopy_SetRequests(repository->copy, count);
  return true;
}

namespace {

// A piece in flight is held whole, in its request's buffer, until it is
// checked and written. However many requests the configuration asks for, no
// more are busy at once than keep those buffers within this many bytes, so
// that a sync's memory does not grow with the piece size times the requests.
// Six pieces of 4 MiB already keep a local server's 1.5 GB/s busy: eight
// were 12% faster there, for 9 MiB more at the peak, and no faster on any
// real link.
constexpr int64_t kPieceBufferBudget = int64_t{24} << 20;
// The apply of staged pieces copies from disk to disk, where more pieces in
// flight keep both busy (eight made an update 14% faster than six); it runs
// after the delta cache is given back, so its buffers stay below the
// decoding's peak.
constexpr int64_t kApplyPieceBufferBudget = int64_t{32} << 20;
// Below this many, a set of large pieces would lose its overlap of network
// and disk.
constexpr int32_t kMinBusyRequests = 2;

// With deltas, the local check of a changed piece leaves its installed bytes
// in the delta cache for the piece's delta, which reads the pieces on either
// side too. Pieces are taken in order, so the one after a piece is mostly in
// flight already and the one before it was checked just earlier: room for
// the pieces in flight and one more keeps them. With none more, bytes are
// evicted before their delta comes, and read and hashed again (a tenth
// slower); a second one more kept no more of them, for 4 MiB.
constexpr int64_t kDeltaNeighbours = 1;
// With deltas, a piece in flight also holds its installed bytes in that
// cache and, while it decodes, the source pieces it copies from; and the
// source reads run one at a time, so more pieces in flight only wait: four
// pieces of 4 MiB keep the decoding busy.
constexpr int64_t kDeltaPieceBufferBudget = int64_t{16} << 20;

bool UsesDeltas(StorageCopy *copy) {
  return copy != nullptr && (StorageCopy_GetFlags(copy) & STORAGECOPY_FLAG_DELTAS) != 0;
}

// The pieces in flight whose buffers the budget allows.
int64_t BudgetedRequests(int64_t piece, int64_t budget) { return std::max<int64_t>(budget / piece, kMinBusyRequests); }

int64_t PieceBufferBudget(Repository *repository, StorageCopy *copy) {
  // Tested first, so a copy with deltas gets the smaller budget even if it is the apply.
  if (UsesDeltas(copy)) return kDeltaPieceBufferBudget;
  return copy != nullptr && copy == repository->apply ? kApplyPieceBufferBudget : kPieceBufferBudget;
}

// Without a loaded remote metafile there is no piece size, and no limit.
int32_t BusyRequestLimit(Repository *repository, StorageCopy *copy) {
  int64_t piece = PieceList_GetPieceSize(MetaFile_GetPieceList(repository->remote_metafile));
  if (piece <= 0) return INT32_MAX;
  // With 4 MiB pieces this allows 6 requests for a plain copy, 8 for the apply and 4 with deltas.
  // A 16 MiB piece divides the plain budget only once, and is raised to 2.
  int64_t limit = BudgetedRequests(piece, PieceBufferBudget(repository, copy));
  if (UsesDeltas(copy)) {
    // A 20 MiB cache with 4 MiB pieces holds 5, less 1 neighbour, so 4 may be in flight. An 8 MiB
    // cache gives 1, which is under the minimum and therefore does not limit at all.
    int64_t cached = OffsetCache_GetSize(StorageDelta_GetCache(repository->delta)) / piece - kDeltaNeighbours;
    if (cached >= kMinBusyRequests) limit = std::min(limit, cached);
  }
  return static_cast<int32_t>(std::clamp<int64_t>(limit, kMinBusyRequests, INT32_MAX));
}

// The cache need hold only the installed bytes of the pieces that can be in
// flight and of one more: a larger one only keeps pieces that no
// delta reads again, and every byte of it ends up in memory.
void LimitDeltaCache(Repository *repository) {
  int64_t piece = PieceList_GetPieceSize(MetaFile_GetPieceList(repository->remote_metafile));
  if (piece <= 0) return;
  // Reads the size of the pool, so Repository_SetRequestCount must have run before.
  int64_t configured = static_cast<int64_t>(repository->data.requests.size());
  int64_t lent = std::min(BudgetedRequests(piece, kDeltaPieceBufferBudget), configured);
  // With 4 MiB pieces and 16 requests, 4 can be lent and the cache needs 5 pieces, 20 MiB; with 2
  // requests it needs 3 pieces, 12 MiB.
  int64_t needed = (lent + kDeltaNeighbours) * piece;
  OffsetCache *cache = StorageDelta_GetCache(repository->delta);
  // Only ever shrinks the cache: a smaller configured size is kept, and BusyRequestLimit adapts to
  // it.
  if (needed < OffsetCache_GetSize(cache)) OffsetCache_SetSize(cache, static_cast<int32_t>(needed));
  Repository_Log(repository, "Delta cache (%d)", OffsetCache_GetSize(cache));
}

} // namespace

bool Repository_OnAcquireRequest(StorageCopy *copy, void *user, StorageRequest **request) {
  Repository *repository = static_cast<Repository *>(user);
  CHECK_REPOSITORY(repository);
  KVT_CHECK_POINTER(request);
  *request = nullptr;
  int32_t busy = 0;
  // The pool is shared by the copy and the apply, so busy requests are counted over both while the
  // limit is that of the copy asking.
  for (const RepositoryRequestEntry &entry : repository->data.requests) busy += entry.busy ? 1 : 0;
  // Asked again when a busy one is released.
  if (busy >= BusyRequestLimit(repository, copy)) return false;
  double now = StorageClock_Now();
  for (RepositoryRequestEntry &entry : repository->data.requests) {
    // A released request may have to rest before it is lent again, so a free entry alone is not
    // enough.
    if (entry.busy || entry.resume_time > now) continue;
    entry.busy = true;
    *request = entry.request;
    return true;
  }
  *request = nullptr;
  return false;
}

void Repository_OnReleaseRequest(StorageCopy *, void *user, StorageRequest **request) {
  Repository *repository = static_cast<Repository *>(user);
  CHECK_REPOSITORY(repository);
  KVT_CHECK_POINTER(request);
  // Finds the entry by its pointer; a request that is not in the pool aborts below, since nothing
  // could take it back.
  for (RepositoryRequestEntry &entry : repository->data.requests) {
    if (entry.request != *request) continue;
    // A piece that failed before its decoding still holds its source bytes,
    // which keep other pieces' source reads waiting.
    StorageRequest *child = StorageRequest_GetChild(entry.request);
    if (child != nullptr) StorageRequest_FreeBuffer(child);
    double resume = StorageClock_Now();
    // After more than one retry the request rests 15 to 29 seconds. Otherwise it can be lent again
    // immediately.
    if (StorageRequest_GetRetryCount(entry.request) > 1) resume += 15 + Repository_RandomRetryDelay();
    entry.resume_time = resume;
    entry.busy = false;
    *request = nullptr;
    // A copy that was refused a request is not told when one comes free; waking the owner thread
    // makes it come round and ask again.
    Thread_Wake(repository->owner_thread);
    return;
  }
  KVT_ABORT("Unable to release storage request");
}

// ---- Delta sources -----------------------------------------------------------------------------------

static void OnDeltaRead(StorageDelta *, StorageRequest *, StorageOperation *operation, int32_t code,
                        int32_t code_ex) {
  // Negated, so that the copy tells a failure of the source pieces from one
  // of the remote read itself.
  Storage_CompleteOperation(operation, -code, code_ex);
}

void Repository_OnDeltaSource(Storage *, void *user, StorageOperation *operation) {
  Repository *repository = static_cast<Repository *>(user);
  CHECK_REPOSITORY(repository);
  // The storage hands over the operation of the remote read, and its data field carries the
  // request of the piece being decoded.
  StorageRequest *request = static_cast<StorageRequest *>(operation->data);
  StorageRequest *child = StorageRequest_GetChild(request);
  if (child == nullptr) {
    StorageRequest_SetChild(request, StorageRequest_Create());
    child = StorageRequest_GetChild(request);
  }
  // The source pieces are looked up in the metafile of the installed content, not in the target's
  // that the parent request uses.
  StorageRequest_SetMetaFile(child, repository->local_metafile);
  // Does not complete the operation here: OnDeltaRead does so when the source read reports its
  // result.
  StorageDelta_Read(repository->delta, request, operation, OnDeltaRead);
}

// ---- Alias and catalog ---------------------------------------------------------------------------------

int32_t Repository_OnCatalogResult(AsyncHTTP *, void *user, int32_t count, int32_t type, int32_t code,
                                   int32_t code_ex, double *retry_time) {
  // A missing delta catalog never arrives here: the catalog ends that load
  // itself, so that the next step asks for the plain catalog.
  Repository *repository = static_cast<Repository *>(user);
  CHECK_REPOSITORY(repository);
  // The index is -1 because a catalog failure belongs to no particular piece or storage.
  return Repository_HandleError(repository, REPOSITORY_SOURCE_CATALOG, -1, count, type, code, code_ex, retry_time);
}

void Repository_OnCatalogDocument(Catalog *, void *user, Dictionary *document, int32_t *code_ex) {
  Repository *repository = static_cast<Repository *>(user);
  CHECK_REPOSITORY(repository);
  void *owner = nullptr;
  void *function = nullptr;
  // Without a registered callback the document is passed to nobody and code_ex is left as it was.
  if (Callback_Get(&repository->catalog_callback, &owner, &function))
    reinterpret_cast<RepositoryCatalogFunction>(function)(repository, owner, document, code_ex);
}

bool Repository_StartAlias(Repository *repository) {
  CHECK_REPOSITORY(repository);
  // Cleared first, so that an id from an earlier refresh does not survive a changed configuration.
  repository->remote_id[0] = 0;
  if (!Dictionary_GetStringCopyPath(repository->config, "remote.id", repository->remote_id,
                                    sizeof(repository->remote_id)) &&
      !Dictionary_GetStringCopy(repository->config, "remoteId", repository->remote_id, sizeof(repository->remote_id)))
    repository->remote_id[0] = 0;
  // With the id named in the configuration there is nothing to look up. Skipping rather than just
  // returning matters, because RefreshStep goes on only when the alias is loaded or skipped.
  if (repository->remote_id[0] != 0) {
    Alias_Skip(repository->alias);
    return true;
  }
  // The repository's own alias comes before the application's alias.url, which is read only when
  // the first is missing. An empty address skips the alias like a missing one.
  const char *url = nullptr;
  if (!Dictionary_GetString(repository->config, "alias", &url) &&
      (repository->app_config == nullptr || !Dictionary_GetStringPath(repository->app_config, "alias.url", &url)))
    url = nullptr;
  if (url == nullptr || url[0] == 0) {
    Repository_LogVerbose(repository, "Alias not configured");
    Alias_Skip(repository->alias);
    return true;
  }
  Alias_SetKey(repository->alias, repository->name);
  Alias_Load(repository->alias, url, Authenticate(repository, url));
  return true;
}

// Returns false only when no usable address can be built, which RefreshStep treats as a
// configuration error. A skipped catalog is a success.
bool Repository_StartCatalog(Repository *repository) {
  CHECK_REPOSITORY(repository);
  char remote_id[REPOSITORY_ID_SIZE];
  bool has_remote = Repository_GetRemoteId(repository, remote_id, sizeof(remote_id));
  // A known remote id is enough when nothing will be copied, so the catalog's configuration is not
  // needed.
  if (has_remote && !repository->copy_enabled) {
    Catalog_SetDeltaCatalog(repository->catalog, false);
    Catalog_Skip(repository->catalog);
    return true;
  }
  const char *base = nullptr;
  int32_t kind = 0;
  // The key's mere presence stops the fallback to the application's catalog.url. A value that is
  // not a string leaves base null, and the catalog is skipped.
  if (Dictionary_GetKind(repository->config, "catalog", &kind)) {
    if (kind == DICTIONARY_KIND_STRING) Dictionary_GetString(repository->config, "catalog", &base);
  } else if (repository->app_config != nullptr) {
    Dictionary_GetStringPath(repository->app_config, "catalog.url", &base);
  }
  if (base == nullptr || base[0] == 0) {
    if (repository->copy_enabled) Repository_LogVerbose(repository, "Catalog not configured");
    Catalog_SetDeltaCatalog(repository->catalog, false);
    Catalog_Skip(repository->catalog);
    return true;
  }
  char local_id[REPOSITORY_ID_SIZE];
  Repository_GetLocalId(repository, local_id, sizeof(local_id));
  // Switched on for each attempt, because an earlier delta attempt may have left it off.
  Catalog_SetReportError(repository->catalog, true);
  bool delta = Catalog_IsDeltaCatalog(repository->catalog);
  bool delta_catalog = false;
  char url[CATALOG_URL_SIZE];
  // Takes the wish for a delta catalog in delta and tells in delta_catalog whether the address
  // really is one. The outcome, not the wish, is stored in the catalog below.
  int32_t built = Catalog_BuildUrl(base, has_remote ? remote_id : nullptr, local_id, delta, url, sizeof(url),
                                   &delta_catalog);
  if (built == CATALOG_URL_NO_REMOTE_ID) {
    Repository_LogVerbose(repository, "Remote id required");
    return false;
  }
  if (built != CATALOG_URL_OK) {
    Repository_Log(repository, "Catalog URL too long (%s)", base);
    return false;
  }
  Catalog_SetDeltaCatalog(repository->catalog, delta_catalog);
  // A missing delta catalog is expected: the plain one follows.
  if (delta_catalog) Catalog_SetReportError(repository->catalog, false);
  Catalog_Load(repository->catalog, url, Authenticate(repository, url));
  return true;
}

// ---- The busy test and the state update ----------------------------------------------------------

static int32_t PendingRequests(Repository *repository) {
  int32_t count = 0;
  Repository_CountPendingRequests(repository, &count);
  return count;
}

// A repository without a configured local metafile counts as ready, since there is nothing to
// load.
static bool LocalReady(Repository *repository) {
  return !repository->local_metafile_configured || MetaFile_IsLoaded(repository->local_metafile);
}

// Tells whether the repository still has work, asked for or in progress. UpdateState lets go of
// the phase flags only once this is false.
bool Repository_IsAlive(Repository *repository) {
  CHECK_REPOSITORY(repository);
  uint32_t actions = repository->action_flags;
  if ((actions & (REPOSITORY_ACTIONFLAG_SYNC | REPOSITORY_ACTIONFLAG_REFRESH | REPOSITORY_ACTIONFLAG_ERASE)) != 0)
    return true;
  // During a shutdown a local metafile that is not loaded does not keep the repository alive, or
  // one that cannot be loaded would hold it up forever.
  if ((actions & REPOSITORY_ACTIONFLAG_SHUTDOWN) == 0 && !LocalReady(repository)) return true;
  if (MetaFile_IsBusy(repository->local_metafile) || MetaFile_IsBusy(repository->remote_metafile) ||
      Alias_IsBusy(repository->alias) || Catalog_IsBusy(repository->catalog))
    return true;
  if (StorageCopy_IsActive(repository->copy) || StorageCopy_IsActive(repository->apply)) return true;
  if (StorageCleanup_IsActive(repository->local_cleanup) || StorageCleanup_IsActive(repository->pending_cleanup))
    return true;
  return PendingRequests(repository) > 0;
}

static double Latest(double a, double b) { return a > b ? a : b; }

// Returns the latest of t and the last activity of the remotes; with no remotes t comes back
// unchanged.
static double RemoteActivity(Repository *repository, double t) {
  for (RepositoryRemote &remote : repository->data.remotes) t = Latest(t, Storage_GetLastActivity(remote.storage));
  return t;
}

static bool Stalled(Repository *repository, uint32_t flags, double now) {
  if ((repository->action_flags & REPOSITORY_ACTIONFLAG_ACTIVE) == 0) return false;
  // Silence alone is no stall: an error must have been recorded, and the excluded pair does not
  // count as one.
  if (repository->last_error_code == 0 || (repository->last_error_code == 989 && repository->last_error_code_ex == 8))
    return false;
  double t = 0;
  const uint32_t phases = REPOSITORY_STATEFLAG_SYNC | REPOSITORY_STATEFLAG_REFRESH | REPOSITORY_STATEFLAG_ERASE;
  if (repository->last_error_source == REPOSITORY_SOURCE_CONFIG) {
    // Chosen so that t + stall_time comes to now: a configuration error counts as stalled without
    // any waiting.
    t = now - repository->stall_time;
  } else if (StorageCopy_IsActive(repository->copy) || StorageCopy_IsActive(repository->apply)) {
    StorageCopy *copy = StorageCopy_IsActive(repository->copy) ? repository->copy : repository->apply;
    // Progress is measured by finished pieces and files and, in the next line, by remote activity.
    // The copy goes before the apply when both are active.
    t = Latest(0, Latest(StorageCopy_GetPieceCompleteLastTime(copy), StorageCopy_GetFileCompleteLastTime(copy)));
    t = RemoteActivity(repository, t);
  } else if ((flags & phases) != 0) {
    t = Latest(0, Latest(Storage_GetLastActivity(repository->local_storage),
                         Storage_GetLastActivity(repository->pending_storage)));
    t = RemoteActivity(repository, t);
  } else if ((flags & REPOSITORY_STATEFLAG_LOCALMETAFILE) == 0) {
    // A local metafile that is still not ready after an error also counts as a stall at once.
    t = now - repository->stall_time;
  } else {
    return false;
  }
  // With a last activity at 100 and a stall time of 30, the repository is stalled from 130 on.
  return now >= t + repository->stall_time;
}

static void UpdateState(Repository *repository) {
  uint32_t old_flags = repository->state_flags;
  uint32_t actions = repository->action_flags;
  // Built from nothing each step, so a flag disappears as soon as its cause does. Only the phase
  // flags look at the old value.
  uint32_t flags = 0;
  if (Repository_IsAlive(repository)) {
    // A phase flag outlives its action flag: it stays until nothing is alive any more, so requests
    // and cleanups in progress can still finish under their phase.
    if ((old_flags & REPOSITORY_STATEFLAG_SYNC) != 0 || (actions & REPOSITORY_ACTIONFLAG_SYNC) != 0)
      flags |= REPOSITORY_STATEFLAG_SYNC;
    if ((old_flags & REPOSITORY_STATEFLAG_REFRESH) != 0 || (actions & REPOSITORY_ACTIONFLAG_REFRESH) != 0)
      flags |= REPOSITORY_STATEFLAG_REFRESH;
    if ((old_flags & REPOSITORY_STATEFLAG_ERASE) != 0 || (actions & REPOSITORY_ACTIONFLAG_ERASE) != 0)
      flags |= REPOSITORY_STATEFLAG_ERASE;
    flags |= REPOSITORY_STATEFLAG_ALIVE;
  }
  const uint32_t phases = REPOSITORY_STATEFLAG_SYNC | REPOSITORY_STATEFLAG_REFRESH | REPOSITORY_STATEFLAG_ERASE;
  // Paused means that a phase is wanted or running while the repository is not active.
  if ((flags & phases) != 0 && (actions & REPOSITORY_ACTIONFLAG_ACTIVE) == 0) flags |= REPOSITORY_STATEFLAG_PAUSE;
  if (Alias_IsLoaded(repository->alias) || Alias_IsSkipped(repository->alias)) flags |= REPOSITORY_STATEFLAG_ALIAS;
  if (Catalog_IsLoaded(repository->catalog) || Catalog_IsSkipped(repository->catalog))
    flags |= REPOSITORY_STATEFLAG_CATALOG;
  if (LocalReady(repository)) flags |= REPOSITORY_STATEFLAG_LOCAL | REPOSITORY_STATEFLAG_LOCALMETAFILE;
  char remote_id[REPOSITORY_ID_SIZE];
  bool has_remote = Repository_GetRemoteId(repository, remote_id, sizeof(remote_id));
  if (has_remote) {
    flags |= REPOSITORY_STATEFLAG_REMOTE;
    if (MetaFile_IsLoaded(repository->remote_metafile)) flags |= REPOSITORY_STATEFLAG_REMOTEMETAFILE;
  }
  if (StorageCopy_IsActive(repository->copy)) flags |= REPOSITORY_STATEFLAG_COPY;
  if (StorageCopy_IsActive(repository->apply)) flags |= REPOSITORY_STATEFLAG_APPLY;
  // Comes after the phase and local metafile flags, because Stalled reads them from the flags
  // built so far.
  if (Stalled(repository, flags, StorageClock_Now())) flags |= REPOSITORY_STATEFLAG_STALL;
  if ((StorageCopy_GetFlags(repository->copy) & (STORAGECOPY_FLAG_PENDING | STORAGECOPY_FLAG_TO_PENDING)) != 0)
    flags |= REPOSITORY_STATEFLAG_PENDING;
  if (StorageCleanup_IsActive(repository->local_cleanup)) flags |= REPOSITORY_STATEFLAG_LOCALCLEAN;
  if (StorageCleanup_IsActive(repository->pending_cleanup)) flags |= REPOSITORY_STATEFLAG_PENDINGCLEAN;
  if (Alias_IsBusy(repository->alias)) flags |= REPOSITORY_STATEFLAG_ALIASLOAD;
  if (Catalog_IsBusy(repository->catalog)) flags |= REPOSITORY_STATEFLAG_CATALOGLOAD;
  if (MetaFile_IsBusy(repository->local_metafile)) flags |= REPOSITORY_STATEFLAG_LOCALMETAFILELOAD;
  if (MetaFile_IsBusy(repository->remote_metafile)) flags |= REPOSITORY_STATEFLAG_REMOTEMETAFILELOAD;
  // The ids can be compared only when both sides are known. An empty local id means not installed;
  // otherwise a difference beyond letter case means out of date.
  if ((flags & REPOSITORY_STATEFLAG_LOCAL) != 0 && (flags & REPOSITORY_STATEFLAG_REMOTE) != 0) {
    char local_id[REPOSITORY_ID_SIZE];
    Repository_GetLocalId(repository, local_id, sizeof(local_id));
    if (local_id[0] == 0) flags |= REPOSITORY_STATEFLAG_NOTINSTALLED;
    else if (!String_EqualsIgnoreCase(local_id, remote_id)) flags |= REPOSITORY_STATEFLAG_OUTOFDATE;
  }
  Repository_SetStateFlags(repository, flags);
}

// ---- Refresh -------------------------------------------------------------------------------------------

static void RefreshStep(Repository *repository, double now) {
  // The alias must be settled before the catalog, whose address is built from the remote id.
  // Loaded or skipped is not enough, the result must be a success too.
  if (!((Alias_IsLoaded(repository->alias) || Alias_IsSkipped(repository->alias)) &&
        Alias_IsSuccess(repository->alias))) {
    // A load in progress or a retry time still ahead leaves the refresh as it is, to be looked at
    // again in the next step.
    if (Alias_IsBusy(repository->alias) || now < Alias_GetResumeTime(repository->alias)) return;
    Repository_StartAlias(repository);
    return;
  }
  if (!((Catalog_IsLoaded(repository->catalog) || Catalog_IsSkipped(repository->catalog)) &&
        Catalog_IsSuccess(repository->catalog))) {
    if (Catalog_IsBusy(repository->catalog) || now < Catalog_GetResumeTime(repository->catalog)) return;
    // Retrying would not help a catalog address that cannot be built, so the refresh ends here
    // with a configuration error.
    if (!Repository_StartCatalog(repository)) {
      Repository_RecordConfigError(repository);
      Repository_SetRefresh(repository, false);
    }
    return;
  }
  bool local = HasFlag(repository, REPOSITORY_STATEFLAG_LOCAL);
  bool remote = HasFlag(repository, REPOSITORY_STATEFLAG_REMOTE);
  // These flags were set at the start of this step, after the catalog had finished.
  if (local && remote) {
    Repository_SetRefresh(repository, false);
    return;
  }
  if (!local) Repository_Log(repository, "Local metafile not loaded");
  if (!remote) Repository_Log(repository, "Remote metafile not loaded");
  Repository_RecordConfigError(repository);
  Repository_SetRefresh(repository, false);
}

// ---- Setting up a synchronisation ------------------------------------------------------------------

static bool AddRemoteStorage(Repository *repository, Dictionary *cfg, Dictionary *dict, const char *local_id,
                             bool *deltas) {
  // Written before the dictionary goes to Storage_Configure, so that the storage is set up for the
  // installed content as the delta source.
  Dictionary_SetString(dict, "source", local_id);
  Storage *storage = Storage_Create();
  Storage_SetLogCallback(storage, repository, ForwardLog);
  Storage_SetEventQueue(storage, repository->event_queue);
  Storage_SetDeltaSourceCallback(storage, repository, Repository_OnDeltaSource);
  (void)cfg;
  if (!Storage_Configure(storage, repository->app_config, dict, nullptr)) {
    Storage_Release(&storage);
    return false;
  }
  char local[REPOSITORY_ID_SIZE];
  String_Copy(local, local_id, sizeof(local));
  // With no installed content there is nothing to apply a delta to, so the storage's delta flag is
  // taken away, as it is when deltas are switched off.
  if (!repository->use_delta || local[0] == 0)
    Storage_SetFlags(storage, Storage_GetFlags(storage) & ~STORAGE_FLAG_VCDIFF);
  // Set and never cleared, so one remote that offers deltas is enough for the whole
  // synchronisation.
  if ((Storage_GetFlags(storage) & STORAGE_FLAG_VCDIFF) != 0) *deltas = true;
  int32_t same = 0;
  // Counts remotes already using the same connection. A duplicate is dropped with a log line but
  // reported as success, so a repeated entry does not spoil the configuration.
  Repository_CountStorages(repository, Storage_GetConnection(storage), false, &same);
  if (same > 0) {
    Repository_Log(repository, "Connection (%s) ignored: storage connection already exists",
                   Storage_GetConnection(storage));
    Storage_Release(&storage);
    return true;
  }
  // The list takes over the storage; ReleaseRemotes gives it back.
  repository->data.remotes.push_back({storage, true});
  return true;
}

// A mux entry is a container for further entries, not a storage. An entry without a type is taken
// for a plain storage.
static bool IsMux(Dictionary *dict) {
  const char *type = nullptr;
  return Dictionary_GetString(dict, "type", &type) && String_EqualsIgnoreCase(type, "mux");
}

static bool AddRemoteEntry(Repository *repository, Dictionary *cfg, Dictionary *dict, const char *local_id,
                           bool *deltas, int32_t depth);

static bool AddRemoteList(Repository *repository, Dictionary *cfg, Dictionary *list, const char *local_id,
                          bool *deltas, int32_t depth) {
  int32_t count = Dictionary_GetCount(list);
  for (int32_t i = 0; i < count; ++i) {
    Dictionary *child = nullptr;
    // Entries that are not dictionaries are passed over; the first one that fails to configure
    // stops the list. Storages added before it stay until ReleaseRemotes runs at the next set-up.
    if (!Dictionary_GetDictionaryAtIndex(list, i, &child)) continue;
    if (!AddRemoteEntry(repository, cfg, child, local_id, deltas, depth + 1)) return false;
  }
  return true;
}

static bool AddRemoteEntry(Repository *repository, Dictionary *cfg, Dictionary *dict, const char *local_id,
                           bool *deltas, int32_t depth) {
  // Nesting comes from a catalog: bound it so that a hostile one cannot
  // exhaust the stack.
  if (depth > 32) return false;
  if (!IsMux(dict)) return AddRemoteStorage(repository, cfg, dict, local_id, deltas);
  Dictionary *storages = nullptr;
  // A mux without a list of storages adds nothing and is no error by itself; SetUpSync catches it
  // if no remote is left at the end.
  if (!Dictionary_GetList(dict, "storages", &storages)) return true;
  return AddRemoteList(repository, cfg, storages, local_id, deltas, depth);
}

// Local and pending storage feed one meter, the remotes the other. It has to run after the remotes
// are created, as it only reaches those already in the list.
static void ParentMeters(Repository *repository) {
  MeterRW_SetParent(Storage_GetMeter(repository->local_storage), repository->local_meter);
  MeterRW_SetParent(Storage_GetMeter(repository->pending_storage), repository->local_meter);
  for (RepositoryRemote &remote : repository->data.remotes)
    MeterRW_SetParent(Storage_GetMeter(remote.storage), repository->remote_meter);
}

// The request pool is sized from a catalog: a hostile count must not make
// the repository allocate without bound. (0 file completions: no limit.)
constexpr int32_t kMaxCount = 1024;

static bool ReadCount(Repository *repository, Dictionary *cfg, const char *key, const char *app_key, int32_t least,
                      int32_t *value) {
  // The repository's own key comes first and the application's path is the fallback; missing in
  // both is an error, since there is no default.
  if (!Dictionary_GetInt32(cfg, key, value) &&
      (repository->app_config == nullptr || !Dictionary_GetInt32Path(repository->app_config, app_key, value))) {
    Repository_Log(repository, "Configuration dictionary missing %s", key);
    return false;
  }
  // With a least value of 1, a count of 0 is refused, 1024 is accepted and 1025 is refused.
  if (*value < least || *value > kMaxCount) {
    Repository_Log(repository, "Configuration dictionary invalid %s (%d)", key, *value);
    return false;
  }
  return true;
}

static bool ReadBool(Dictionary *cfg, const char *key, bool fallback) {
  bool value = fallback;
  // Puts the fallback back when the read fails, so the result does not depend on what the failed
  // call left in value.
  if (!Dictionary_GetBoolean(cfg, key, &value)) value = fallback;
  return value;
}

static void ReleaseRemotes(Repository *repository) {
  for (RepositoryRemote &remote : repository->data.remotes) Storage_Release(&remote.storage);
  repository->data.remotes.clear();
}

// Builds the configuration, the remotes, the masks and the copy flags, and then starts the copy.
// SyncStep calls it while the copy is neither complete nor active. When it returns false nothing
// has been started, and the storages are not marked as configured.
static bool SetUpSync(Repository *repository) {
  Dictionary *cfg = Dictionary_Create();
  // Works on a copy, so that merging the catalog's settings leaves the repository's own
  // configuration unchanged for the next attempt.
  Dictionary_Sync(cfg, repository->config, nullptr, nullptr);
  char local_id[REPOSITORY_ID_SIZE];
  Repository_GetLocalId(repository, local_id, sizeof(local_id));
  // Stays off unless deltas are written in place, as decided further down.
  repository->apply_phase = false;
  ReleaseRemotes(repository);
  bool ok = true;
  int32_t flags = STORAGECOPY_FLAG_LOCAL | STORAGECOPY_FLAG_FETCH | STORAGECOPY_FLAG_WRITE;
  bool decoded = false;
  bool deltas = false;
  Dictionary *pending = nullptr;
  bool inplace = true;
  // A loop that runs once: break leads from any failure to the common end, where the configuration
  // copy is released.
  do {
    if (!Catalog_IsSkipped(repository->catalog)) {
      Dictionary *config = Catalog_GetConfig(repository->catalog);
      if (config == nullptr) {
        Repository_Log(repository, "Catalog missing config");
        ok = false;
        break;
      }
      Dictionary_Merge(cfg, config, 0);
    }
    DictionaryItem *mask_item = nullptr;
    if (Dictionary_FindItem(cfg, "mask", nullptr, &mask_item)) Dictionary_ItemSetHashFlag(cfg, mask_item, true);
    StorageCopy_SetTargetMetaFile(repository->copy, repository->remote_metafile);
    StorageCopy_SetOldMetaFile(repository->copy, repository->local_metafile);
    StorageCopy_SetTargetMetaFile(repository->apply, repository->remote_metafile);
    StorageCopy_SetOldMetaFile(repository->apply, repository->local_metafile);
    int32_t n = PieceList_GetPieceTotal(MetaFile_GetPieceList(repository->remote_metafile));
    if (!Dictionary_GetDictionary(cfg, "pending", &pending)) pending = nullptr;
    inplace = ReadBool(cfg, "inplace", true);
    // Saving needs a configured place for the local metafile as well as the setting.
    repository->metafile_save = ReadBool(cfg, "metafileSave", true) && repository->local_metafile_configured;
    repository->cleanup = ReadBool(cfg, "cleanup", true);
    BitField_SetSize(repository->piece_mask, n);
    BitField_ClearAll(repository->piece_mask);
    if (repository->use_catalog_mask) {
      const char *mask = nullptr;
      if (Dictionary_GetString(cfg, "mask", &mask)) {
        // Decoded into a field of its own with one bit per piece, so a mask that does not fit is
        // rejected before it touches piece_mask.
        BitField *decoded_mask = BitField_Create();
        bool good = BitField_SetSize(decoded_mask, n) && BitField_Decode(decoded_mask, mask);
        if (good) BitField_Combine(repository->piece_mask, decoded_mask);
        BitField_Release(&decoded_mask);
        if (!good) {
          Repository_Log(repository, "Invalid mask field (%s)", repository->name);
          ok = false;
          break;
        }
        decoded = true;
      } else if (local_id[0] != 0 && ReadBool(cfg, "autoMask", true)) {
        // With no mask given, an existing installation lets the copy work out the mask itself; for
        // a new one there is nothing to derive it from.
        flags |= STORAGECOPY_FLAG_MASK;
      }
    }
    if (decoded) {
      // Turned over before use: a decoded 1100 becomes 0011. The copy and the apply get the same
      // mask, so both leave out the same pieces.
      BitField_Invert(repository->piece_mask);
      StorageCopy_SetMask(repository->copy, repository->piece_mask);
      StorageCopy_SetMask(repository->apply, repository->piece_mask);
    } else {
      BitField_SetSize(repository->piece_mask, 0);
      StorageCopy_SetMask(repository->copy, nullptr);
      StorageCopy_SetMask(repository->apply, nullptr);
    }
    Dictionary *remote = nullptr;
    // "remote" may be one storage or a list of them, so both forms are tried.
    if (Dictionary_GetDictionary(cfg, "remote", &remote)) {
      ok = AddRemoteEntry(repository, cfg, remote, local_id, &deltas, 0);
    } else if (Dictionary_GetList(cfg, "remote", &remote)) {
      ok = AddRemoteList(repository, cfg, remote, local_id, &deltas, 0);
    }
    if (!ok) break;
    // Also catches a list in which no entry could be used.
    if (repository->data.remotes.empty()) {
      Repository_Log(repository, "No remote sources defined");
      ok = false;
      break;
    }
    Dictionary *local = nullptr;
    if (!Dictionary_GetDictionary(cfg, "local", &local)) {
      Repository_Log(repository, "Configuration dictionary missing %s", "local");
      ok = false;
      break;
    }
    int32_t hints = 0;
    if (!Storage_Configure(repository->local_storage, repository->app_config, local, &hints)) {
      ok = false;
      break;
    }
    // An empty local storage has no pieces worth checking, so the copy goes without that pass.
    if ((hints & STORAGE_HINT_EMPTY) != 0) flags &= ~STORAGECOPY_FLAG_LOCAL;
    if (pending != nullptr) {
      hints = 0;
      if (!Storage_Configure(repository->pending_storage, repository->app_config, pending, &hints)) {
        ok = false;
        break;
      }
      // Without in-place writing the result goes to the pending storage and stays there, as no
      // apply phase is set for this case.
      if (!inplace) flags |= STORAGECOPY_FLAG_TO_PENDING;
      // Pieces staged earlier are considered only when the pending storage is not empty, so an
      // interrupted copy can go on from them.
      if ((hints & STORAGE_HINT_EMPTY) == 0) flags |= STORAGECOPY_FLAG_PENDING;
    }
    ParentMeters(repository);
  } while (false);
  int32_t file_completes = 0;
  bool have_completes = ReadCount(repository, cfg, "fileCompletes", "storage.fileCompletes", 0, &file_completes);
  if (ok) {
    int32_t requests = 0;
    ok = have_completes && ReadCount(repository, cfg, "requests", "storage.requests", 1, &requests);
    if (ok) Repository_SetRequestCount(repository, requests);
  }
  // Deltas need all three: the repository's setting, a remote that offers them and installed
  // content to start from.
  if (ok && repository->use_delta && deltas && local_id[0] != 0) {
    if (!StorageDelta_Configure(repository->delta, repository->app_config, cfg)) {
      ok = false;
    } else if (pending == nullptr) {
      // Decoded pieces are staged in the pending storage, so deltas without one are a
      // configuration error.
      Repository_Log(repository, "Configuration dictionary missing %s", "pending");
      ok = false;
    } else {
      if (inplace) {
        // The copy goes to pending first and the apply moves it in afterwards. Deltas read the
        // installed pieces as their source, and writing in place during the decoding would destroy
        // bytes that later pieces need.
        flags |= STORAGECOPY_FLAG_TO_PENDING;
        repository->apply_phase = true;
      }
      flags |= STORAGECOPY_FLAG_DELTAS;
      // Comes after the request count is set, since the cache is sized from the pool.
      LimitDeltaCache(repository);
    }
  }
  if (ok) {
    // Cleaning is dropped when there is neither old content nor a pending storage to clear.
    if (repository->cleanup) repository->cleanup = local_id[0] != 0 || Storage_HasSource(repository->pending_storage);
    Repository_DumpDictionary(repository, cfg);
    StorageCopy_SetFileCompletes(repository->apply, file_completes);
    StorageCopy_SetFlags(repository->apply, 15);
    // The apply is only configured here; SyncStep starts it once the copy is complete.
    StorageCopy_Configure(repository->apply);
    StorageCopy_SetFileCompletes(repository->copy, file_completes);
    StorageCopy_SetFlags(repository->copy, flags);
    StorageCopy_Configure(repository->copy);
    StorageCopy_Start(repository->copy);
    repository->storages_configured = true;
  }
  // Reached on success and failure alike, so the copy made at the top is released once.
  Dictionary_Release(&cfg);
  return ok;
}

// ---- Synchronisation -----------------------------------------------------------------------------------

static void LoadRemoteMetafile(Repository *repository, double now) {
  // Called again in each step until the metafile is loaded, so it must return quietly while a load
  // runs or a retry time is still ahead.
  if (MetaFile_IsBusy(repository->remote_metafile) || now < MetaFile_GetResumeTime(repository->remote_metafile))
    return;
  const char *url = Repository_GetRemoteMetafileUrl(repository);
  if (url == nullptr || url[0] == 0) {
    // Nothing names the wanted content: a configuration fault, not a retry.
    Repository_Log(repository, "Configuration dictionary missing %s", "remote.metafile");
    Repository_RecordConfigError(repository);
    Repository_SetSync(repository, false);
    return;
  }
  Repository_Log(repository, "Loading remote metafile (%s)", url);
  const char *digest = nullptr;
  // Given before the load starts, so that it is in place when the data arrives.
  if (Dictionary_GetString(repository->config, "metafileDigest", &digest)) MetaFile_SetDigest(repository->remote_metafile, digest);
  char file_url[kUrlSize];
  const char *load = url;
  // Anything without one of these three schemes is taken for a file path and turned into a file
  // address.
  if (!Url_HasScheme(url, "file") && !Url_HasScheme(url, "http") && !Url_HasScheme(url, "https")) {
    if (!Path_ToFileUrl(url, file_url, sizeof(file_url))) {
      Repository_RecordConfigError(repository);
      Repository_SetSync(repository, false);
      return;
    }
    load = file_url;
  }
  MetaFile_Load(repository->remote_metafile, load, Authenticate(repository, load));
}

static void StartCleanups(Repository *repository, bool erase) {
  // A synchronisation into an empty installation has nothing old to clean.
  if (erase || !HasFlag(repository, REPOSITORY_STATEFLAG_NOTINSTALLED)) {
    // Tested because this runs again in each step while cleaning goes on; a cleanup that is
    // running or finished must not be started anew.
    if (!StorageCleanup_IsComplete(repository->local_cleanup) && !StorageCleanup_IsActive(repository->local_cleanup)) {
      StorageCleanup_SetStorage(repository->local_cleanup, repository->local_storage);
      StorageCleanup_SetOldMetaFile(repository->local_cleanup, repository->local_metafile);
      // An erase clears everything the old metafile names; a synchronisation supplies the new
      // metafile too, so that content still wanted can be told from what is old.
      if (erase) StorageCleanup_SetEraseAll(repository->local_cleanup);
      else StorageCleanup_SetNewMetaFile(repository->local_cleanup, repository->remote_metafile);
      Repository_Log(repository, "Cleaning");
      StorageCleanup_Start(repository->local_cleanup);
    }
  }
  if (Storage_HasSource(repository->pending_storage) && !StorageCleanup_IsComplete(repository->pending_cleanup) &&
      !StorageCleanup_IsActive(repository->pending_cleanup)) {
    StorageCleanup_SetStorage(repository->pending_cleanup, repository->pending_storage);
    // The pending storage holds pieces of the remote content, so the remote metafile is the one
    // that describes what to erase there.
    StorageCleanup_SetOldMetaFile(repository->pending_cleanup, repository->remote_metafile);
    StorageCleanup_SetEraseAll(repository->pending_cleanup);
    Repository_Log(repository, "Cleaning Pending");
    StorageCleanup_Start(repository->pending_cleanup);
  }
}

// The deltas are all decoded once the copy to pending is complete: the
// apply that follows lends more pieces at once, and their buffers came on
// top of the delta cache and the kept source buffer, both idle by then.
static void ReleaseDeltaMemory(Repository *repository) {
  // Guards the log line only; the release itself runs in any case.
  if (OffsetCache_GetSize(StorageDelta_GetCache(repository->delta)) != 0) Repository_Log(repository, "Delta cache (0)");
  StorageDelta_ReleaseCache(repository->delta);
  StorageRequest_DropSpareBuffers();
}

// Goes through metafile, copy, apply, cleanup and save in that order. Each call takes the first
// stage not yet finished, so nothing has to remember the stage between calls.
static void SyncStep(Repository *repository, double now) {
  KVT_ASSERT(HasFlag(repository, REPOSITORY_STATEFLAG_CATALOG), "Repository refresh must be called before sync (%s)",
             "ThisIs(Repository->StateFlags, REPOSITORY_STATEFLAG_CATALOG)");
  if (!MetaFile_IsLoaded(repository->remote_metafile)) {
    LoadRemoteMetafile(repository, now);
  } else if (!StorageCopy_IsComplete(repository->copy)) {
    // SetUpSync also starts the copy, so this runs once per attempt and later steps find it
    // active.
    if (!StorageCopy_IsActive(repository->copy) && !SetUpSync(repository)) {
      Repository_RecordConfigError(repository);
      Repository_SetSync(repository, false);
    }
  } else if (repository->apply_phase && !StorageCopy_IsComplete(repository->apply)) {
    if (!StorageCopy_IsActive(repository->apply)) {
      // Before the start, so that the delta cache is gone when the apply begins to fill its own
      // buffers.
      ReleaseDeltaMemory(repository);
      StorageCopy_Start(repository->apply);
      repository->storages_configured = true;
    }
  } else if (repository->cleanup && !Repository_IsCleanComplete(repository)) {
    StartCleanups(repository, false);
  } else if (!repository->metafile_save) {
    Repository_SetSync(repository, false);
  } else if (MetaFile_IsSaved(repository->remote_metafile)) {
    Repository_SetSync(repository, false);
  } else if (!MetaFile_IsBusy(repository->remote_metafile) && now >= MetaFile_GetResumeTime(repository->remote_metafile)) {
    // Saved last, so that the local metafile names the new content only after the copy, the apply
    // and any cleaning are complete. An interruption before this leaves the old one in place.
    char path[kPathSize];
    if (Repository_GetLocalMetafilePath(repository, path, sizeof(path))) {
      Repository_Log(repository, "Saving metafile (%s)", path);
      MetaFile_SetHashAlgorithm(repository->remote_metafile, "SHA256");
      MetaFile_Save(repository->remote_metafile, path);
    }
  }
  // Both copies are driven in each step, even when the chain above has just ended the
  // synchronisation.
  StorageCopy_Process(repository->copy);
  StorageCopy_Process(repository->apply);
}

// ---- Erase ----------------------------------------------------------------------------------------------

static bool ConfigureForErase(Repository *repository) {
  // Uses the repository's own configuration without the catalog's, as an erase needs only the
  // local and pending storages.
  Dictionary *local = nullptr;
  if (!Dictionary_GetDictionary(repository->config, "local", &local)) {
    Repository_Log(repository, "Configuration dictionary missing %s", "local");
    return false;
  }
  if (!Storage_Configure(repository->local_storage, repository->app_config, local, nullptr)) return false;
  Dictionary *pending = nullptr;
  // The pending storage is optional, but one that is named and cannot be configured fails the
  // erase.
  if (Dictionary_GetDictionary(repository->config, "pending", &pending) &&
      !Storage_Configure(repository->pending_storage, repository->app_config, pending, nullptr))
    return false;
  int32_t requests = 0;
  if (!ReadCount(repository, repository->config, "requests", "storage.requests", 1, &requests)) return false;
  Repository_SetRequestCount(repository, requests);
  ParentMeters(repository);
  repository->storages_configured = true;
  return true;
}

static void EraseMetafile(Repository *repository, const char *path, double now) {
  // Holds back a new attempt until the time the classifier gave for the last failure.
  if (now < repository->erase_retry_time) return;
  Repository_Log(repository, "Erasing MetaFile (%s)", path);
  uint32_t error = 0;
  if (!File_EraseFile(path, 1, &error)) {
    double retry = now;
    // Reported as a failed erase of the local metafile, which the classifier answers with a wait
    // of 5 seconds. EraseStep finds the file still there and tries again.
    Repository_HandleError(repository, REPOSITORY_SOURCE_METAFILE_LOCAL, -1, repository->error_count,
                           REPOSITORY_TYPE_ERASE, 964, static_cast<int32_t>(error), &retry);
    repository->erase_retry_time = retry;
    return;
  }
  char folder[kPathSize];
  if (Path_GetDirectory(path, folder, sizeof(folder)) && folder[0] != 0 && File_IsDirectory(folder)) {
    // Attributes are reset first so that they do not stand in the way of the removal. Only an
    // empty folder goes; a failure is ignored, since the metafile itself is already erased.
    File_SetAttributes(folder, 0, nullptr);
    uint32_t ignored = 0;
    if (File_RemoveEmptyDirectory(folder, &ignored)) Repository_LogVerbose(repository, "Collapse directory (%s)", folder);
  }
}

static void EraseStep(Repository *repository, double now) {
  char local_id[REPOSITORY_ID_SIZE];
  Repository_GetLocalId(repository, local_id, sizeof(local_id));
  char path[kPathSize];
  // No source means the local storage is not set up yet. With nothing installed the erase is over
  // at once; otherwise this step only configures, and the next one starts cleaning.
  if (!Storage_HasSource(repository->local_storage)) {
    if (local_id[0] == 0) {
      Repository_SetErase(repository, false);
    } else if (!ConfigureForErase(repository)) {
      Repository_RecordConfigError(repository);
      Repository_SetErase(repository, false);
    }
  } else if (repository->cleanup && !Repository_IsCleanComplete(repository)) {
    StartCleanups(repository, true);
  } else if (repository->metafile_save && Repository_GetLocalMetafilePath(repository, path, sizeof(path)) &&
             File_Exists(path)) {
    EraseMetafile(repository, path, now);
  } else {
    Repository_SetErase(repository, false);
  }
}

// ---- The step -----------------------------------------------------------------------------------------

static void PhaseStep(Repository *repository) {
  double now = StorageClock_Now();
  const uint32_t phases = REPOSITORY_STATEFLAG_SYNC | REPOSITORY_STATEFLAG_REFRESH | REPOSITORY_STATEFLAG_ERASE;
  // Each phase relies on knowing what is installed, so none of them runs until the configured
  // local metafile is loaded. Until then a step only starts the load or waits for it.
  if ((repository->state_flags & phases) != 0 && !HasFlag(repository, REPOSITORY_STATEFLAG_LOCALMETAFILE) &&
      repository->local_metafile_configured) {
    if (!MetaFile_IsLoaded(repository->local_metafile) && !MetaFile_IsBusy(repository->local_metafile) &&
        now >= MetaFile_GetResumeTime(repository->local_metafile)) {
      char path[kPathSize];
      char url[kUrlSize];
      if (Repository_GetLocalMetafilePath(repository, path, sizeof(path)) &&
          Path_ToFileUrl(path, url, sizeof(url))) {
        Repository_LogVerbose(repository, "Loading local metafile (%s)", path);
        MetaFile_Load(repository->local_metafile, url, false);
      }
    }
    return;
  }
  // One phase per step, refresh first: synchronisation asserts that the catalog is settled, so it
  // has to wait while both are asked for.
  if (HasFlag(repository, REPOSITORY_STATEFLAG_REFRESH)) RefreshStep(repository, now);
  else if (HasFlag(repository, REPOSITORY_STATEFLAG_SYNC)) SyncStep(repository, now);
  else if (HasFlag(repository, REPOSITORY_STATEFLAG_ERASE)) EraseStep(repository, now);
}

bool Repository_Process(Repository *repository) {
  CHECK_REPOSITORY(repository);
  // Must come first, as the phase step decides by the flags set here.
  UpdateState(repository);
  if ((repository->action_flags & REPOSITORY_ACTIONFLAG_ACTIVE) != 0 && HasFlag(repository, REPOSITORY_STATEFLAG_ALIVE))
    PhaseStep(repository);
  // Runs even when paused or no longer alive, so that operations already under way can still
  // complete.
  StorageCleanup_Process(repository->local_cleanup);
  StorageCleanup_Process(repository->pending_cleanup);
  Storage_Process(repository->local_storage);
  Storage_Process(repository->pending_storage);
  for (RepositoryRemote &remote : repository->data.remotes) Storage_Process(remote.storage);
  return true;
}
