// The repository object: its tree of sub-objects, configuration, action and
// state flags, timers and status (see the header). The per-step work is in
// repository-sync.cpp.
#include "base/repository.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/alias.h"
#include "base/catalog.h"
#include "base/metafile.h"
#include "base/piecelist.h"
#include "base/storage.h"
#include "base/storagecleanup.h"
#include "base/storageclock.h"
#include "base/storagecopy.h"
#include "base/storagedelta.h"
#include "base/storagerequest.h"
#include "core/bitfield.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"

// Builds and tears down a repository object and keeps the flags, timers, errors and counters that
// describe what it is doing. Create makes the sub-objects and points their log and result
// callbacks back at the repository; the setters then pass the event queue, size limits and
// certificate store down to them. Two flag words carry control: dropping action flags stops
// running work, while raising certain state flags resets documents and transfers. A change to
// either word is reported through its own callback slot. GetStatus gathers it all into a
// dictionary, and Delete cuts callbacks before it releases their owners.
static const char kModule[] = "base/repository";

namespace {

// Tests the argument against REPOSITORY_CLASS_ID. The logging helpers and the static flag and
// status helpers mostly do without it, since they are reached with a repository already in hand.
#define CHECK_REPOSITORY(repository) KVT_CHECK_CLASS((repository), REPOSITORY_CLASS_ID)

// ---- Logging of the sub-objects into the repository's output ----------------------------

void SubLog(void *user, const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  Repository_Log(static_cast<Repository *>(user), "%s", line);
}

// ---- Callbacks of the documents and cleanups -----------------------------------------------

int32_t OnAliasResult(AsyncHTTP *, void *user, int32_t count, int32_t type, int32_t code, int32_t code_ex,
                      double *retry_time) {
  return Repository_HandleError(static_cast<Repository *>(user), REPOSITORY_SOURCE_ALIAS, -1, count, type, code,
                                code_ex, retry_time);
}

// Differs from the remote variant only in the source constant, which is how the shared error
// handler tells the two metafiles apart.
int32_t OnLocalMetaFileResult(MetaFile *, void *user, int32_t count, int32_t type, int32_t code, int32_t code_ex,
                              double *retry_time) {
  return Repository_HandleError(static_cast<Repository *>(user), REPOSITORY_SOURCE_METAFILE_LOCAL, -1, count, type,
                                code, code_ex, retry_time);
}

int32_t OnRemoteMetaFileResult(MetaFile *, void *user, int32_t count, int32_t type, int32_t code, int32_t code_ex,
                               double *retry_time) {
  return Repository_HandleError(static_cast<Repository *>(user), REPOSITORY_SOURCE_METAFILE_REMOTE, -1, count, type,
                                code, code_ex, retry_time);
}

// Shared tail of both cleanup callbacks. The order changes on the way: cleanups report count
// before index, while Repository_HandleError takes index before count. The two are both int32_t,
// so a mix-up would compile without complaint.
int32_t OnCleanupError(Repository *repository, int32_t source, int32_t count, int32_t index, int32_t code,
                       int32_t code_ex, double *retry_time) {
  return Repository_HandleError(repository, source, index, count, REPOSITORY_TYPE_ERASE, code, code_ex, retry_time);
}

int32_t OnLocalCleanupError(StorageCleanup *, void *user, int32_t count, int32_t index, int32_t code,
                            int32_t code_ex, double *retry_time) {
  return OnCleanupError(static_cast<Repository *>(user), REPOSITORY_SOURCE_STORAGE_LOCAL, count, index, code,
                        code_ex, retry_time);
}

int32_t OnPendingCleanupError(StorageCleanup *, void *user, int32_t count, int32_t index, int32_t code,
                              int32_t code_ex, double *retry_time) {
  return OnCleanupError(static_cast<Repository *>(user), REPOSITORY_SOURCE_STORAGE_PENDING, count, index, code,
                        code_ex, retry_time);
}

// Scripts holding the repository add and drop references this way.
bool OnRetain(void *user, const char *, const char *, const char *, Dictionary *info) {
  Repository *repository = static_cast<Repository *>(user);
  bool add = false;
  // Only an info dictionary whose addRef is present and true adds a reference. A null dictionary,
  // a missing key or a false value all count as a release, so each such notification must match a
  // reference taken earlier.
  if (info != nullptr && Dictionary_GetBoolean(info, "addRef", &add) && add) Repository_AddRef(repository);
  else Repository_Release(&repository);
  return true;
}

// Payload of the event that Repository_PostSetActive queues and OnActiveChange reads back.
struct ActiveChange {
  bool on;
};

// Runs when the queue delivers the event posted by Repository_PostSetActive. The release has to
// come last: it may drop the final reference, after which the repository can no longer be touched.
void OnActiveChange(void *context, void *data) {
  Repository *repository = static_cast<Repository *>(context);
  Repository_SetActive(repository, static_cast<const ActiveChange *>(data)->on);
  Repository_Release(&repository); // the reference the post held
}

// ---- Teardown -----------------------------------------------------------------------------------

void Delete(void *address) {
  Repository **pointer = static_cast<Repository **>(address);
  Repository *repository = *pointer;
  // The observer goes first, so that no retain or release notification can arrive for an object
  // already being taken apart.
  if (repository->retain_key != nullptr)
    NotificationCenter_RemoveRetainObserverKeyed(repository->retain_key, repository, OnRetain);
  repository->retain_key = nullptr;
  // Stops copies, cleanups and storages while all of them still exist. If the owner has already
  // called Repository_Shutdown, this returns at once. Otherwise the actions callback can still be
  // called from here, which is why the callback slots are cleared only further down.
  Repository_Shutdown(repository);
  if (repository->event_queue != nullptr) EventQueue_Cancel(repository->event_queue, repository);
  // Callbacks are cleared before the release because a sub-object may be referenced from elsewhere
  // and outlive this call; it would otherwise call into a freed repository.
  MetaFile_SetResultCallback(repository->local_metafile, nullptr, nullptr);
  MetaFile_SetResultCallback(repository->remote_metafile, nullptr, nullptr);
  MetaFile_Release(&repository->local_metafile);
  MetaFile_Release(&repository->remote_metafile);
  BitField_Release(&repository->piece_mask);
  StorageDelta_Release(&repository->delta);
  Dictionary_Release(&repository->config);
  // Both copies get the same treatment, and the loop takes the addresses of the fields so that
  // StorageCopy_Release works on the repository's own pointers. All four callbacks lead back here,
  // so all four must be cut.
  for (StorageCopy **copy : {&repository->copy, &repository->apply}) {
    StorageCopy_SetErrorCallback(*copy, nullptr, nullptr);
    StorageCopy_SetRemoteCallback(*copy, nullptr, nullptr);
    StorageCopy_SetAcquireCallback(*copy, nullptr, nullptr);
    StorageCopy_SetReleaseCallback(*copy, nullptr, nullptr);
    StorageCopy_Release(copy);
  }
  // Comes after both copies are released, because their acquire and release callbacks deal in the
  // repository's requests, and before the storages go.
  Repository_SetRequestCount(repository, 0);
  StorageCleanup_SetErrorCallback(repository->local_cleanup, nullptr, nullptr);
  StorageCleanup_SetErrorCallback(repository->pending_cleanup, nullptr, nullptr);
  StorageCleanup_Release(&repository->local_cleanup);
  StorageCleanup_Release(&repository->pending_cleanup);
  Storage_Release(&repository->local_storage);
  Storage_Release(&repository->pending_storage);
  // The vector holds bare storage pointers, so clearing it alone would not release them; each one
  // is released by hand first.
  for (RepositoryRemote &remote : repository->data.remotes) Storage_Release(&remote.storage);
  repository->data.remotes.clear();
  Catalog_Release(&repository->catalog);
  Alias_Release(&repository->alias);
  // The alias, catalog and metafile meters have these two as parents, so the parents are released
  // after the objects that own the children.
  MeterRW_Release(&repository->local_meter);
  MeterRW_Release(&repository->remote_meter);
  if (repository->event_queue != nullptr) EventQueue_Release(&repository->event_queue);
  Callback_Clear(&repository->state_callback);
  Callback_Clear(&repository->actions_callback);
  Callback_Clear(&repository->catalog_callback);
  Class_UntrackInstance(repository);
  // The memory is given back with KVT_FREE, which runs no destructors. The C++ members were built
  // by placement new in Repository_Create, so they need this explicit call or their containers
  // would leak.
  repository->data.~RepositoryData();
  KVT_FREE(repository);
  *pointer = nullptr;
}

// Builds one of the two copies with identical wiring; only the weights differ. It reads
// local_storage and pending_storage from the repository, so both storages must exist before it is
// called.
StorageCopy *NewCopy(Repository *repository, double piece_weight, double file_weight) {
  StorageCopy *copy = StorageCopy_Create();
  StorageCopy_SetLogCallback(copy, repository, SubLog);
  StorageCopy_SetErrorCallback(copy, repository, Repository_OnCopyError);
  StorageCopy_SetRemoteCallback(copy, repository, Repository_OnSelectStorage);
  StorageCopy_SetAcquireCallback(copy, repository, Repository_OnAcquireRequest);
  StorageCopy_SetReleaseCallback(copy, repository, Repository_OnReleaseRequest);
  StorageCopy_SetLocalStorage(copy, repository->local_storage);
  StorageCopy_SetPendingStorage(copy, repository->pending_storage);
  StorageCopy_SetPieceWeight(copy, piece_weight);
  StorageCopy_SetFileWeight(copy, file_weight);
  return copy;
}

// The storage is passed in rather than read from the repository, so one function serves both the
// local and the pending cleanup. Each brings its own on_error, which fixes the source reported
// with an error.
StorageCleanup *NewCleanup(Repository *repository, Storage *storage,
                           int32_t (*on_error)(StorageCleanup *, void *, int32_t, int32_t, int32_t, int32_t,
                                               double *)) {
  StorageCleanup *cleanup = StorageCleanup_Create();
  StorageCleanup_SetLogCallback(cleanup, repository, SubLog);
  StorageCleanup_SetStorage(cleanup, storage);
  StorageCleanup_SetErrorCallback(cleanup, repository, on_error);
  return cleanup;
}

// Print callback for Repository_DumpDictionary. Trailing line breaks are trimmed because the log
// takes one message per call: "a = 1\r\n" becomes "a = 1". The length test ends the loop on a line
// made only of breaks, which is logged as an empty string.
void PrintLine(void *user, const char *format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  size_t length = std::strlen(line);
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = 0;
  Repository_Log(static_cast<Repository *>(user), "%s", line);
}

// Used for both the state and the actions slot. The slot stores the function as a void pointer, so
// it must have been set as a RepositoryStateFunction; the cast here undoes the one in the setters.
// An empty slot is simply skipped.
void CallStateSlot(CallbackSlot *slot, Repository *repository, uint32_t old_flags, uint32_t new_flags) {
  void *user = nullptr;
  void *function = nullptr;
  if (Callback_Get(slot, &user, &function))
    reinterpret_cast<RepositoryStateFunction>(function)(repository, user, old_flags, new_flags);
}

// Shifts right until exactly 1 is left, so 0x10 gives 4. With several bits set the highest one
// counts: 6 gives 2. Zero never reaches 1 and gives 32; the bound is tested first, so no shift by
// 32 takes place.
int32_t BitNumber(uint32_t bit) {
  int32_t number = 0;
  while (number < 32 && (bit >> number) != 1) ++number;
  return number;
}

} // namespace

// ---- Logging ------------------------------------------------------------------------------------

void Repository_Log(Repository *repository, const char *format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (repository->log_function != nullptr) repository->log_function(repository->log_user, "%s", line);
  else KVT_LOG(LOG_DEBUG, 0, "Repository %s", line);
}

void Repository_LogVerbose(Repository *repository, const char *format, ...) {
  // Tested before any formatting, so a verbose message costs little when verbose logging is off.
  if (!Debug_IsVerbose("Repository", 1)) return;
  char line[2048];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  Repository_Log(repository, "%s", line);
}

// Borrows the dictionary's print callback for the length of the dump and puts the previous one
// back afterwards, so a caller that set its own callback finds it unchanged.
void Repository_DumpDictionary(Repository *repository, Dictionary *dict) {
  void *old_user = nullptr;
  Dictionary_PrintFn old_function = nullptr;
  Dictionary_GetPrintCallback(dict, &old_user, &old_function);
  Dictionary_SetPrintCallback(dict, repository, PrintLine);
  Dictionary_Dump(dict);
  Dictionary_SetPrintCallback(dict, old_user, old_function);
}

// Records a configuration failure in the same last_error fields that Repository_GetLastError
// reads. The index is -1 because no list entry is involved. Only the count adds up; the other
// fields are overwritten by each call.
void Repository_RecordConfigError(Repository *repository) {
  repository->error_count++;
  repository->last_error_source = REPOSITORY_SOURCE_CONFIG;
  repository->last_error_index = -1;
  repository->last_error_type = REPOSITORY_TYPE_CONFIG;
  repository->last_error_code = 986;
  repository->last_error_code_ex = 0;
}

// ---- Life cycle -----------------------------------------------------------------------------------

Repository *Repository_Create() {
  Repository *repository = KVT_CLASS_CREATE(Repository, REPOSITORY_CLASS_ID, Delete);
  // RepositoryData has C++ members that need a constructor, so it is built in place here. Delete
  // calls the matching destructor.
  new (&repository->data) RepositoryData();
  Class_AssignInstanceId(repository);
  Class_TrackInstance(repository);
  repository->info.object = repository;
  repository->info.class_name = "Repository";
  repository->info.log_level = -1;
  // These are the defaults that stand until a setter or the configuration changes them.
  repository->copy_enabled = true;
  repository->use_delta = true;
  repository->cleanup = true;
  repository->metafile_save = true;
  // The creating thread is the owner until Repository_SetThreadId names another.
  // Repository_PostSetActive wakes this thread.
  repository->owner_thread = Thread_GetCurrentId();
  repository->stall_time = 30;

  repository->catalog = Catalog_Create();
  Catalog_SetLogCallback(repository->catalog, repository, SubLog);
  Catalog_SetResultCallback(repository->catalog, repository, Repository_OnCatalogResult);
  Catalog_SetCatalogCallback(repository->catalog, repository, Repository_OnCatalogDocument);
  repository->alias = Alias_Create();
  Alias_SetLogCallback(repository->alias, repository, SubLog);
  Alias_SetResultCallback(repository->alias, repository, OnAliasResult);

  repository->local_storage = Storage_Create();
  Storage_SetLogCallback(repository->local_storage, repository, SubLog);
  repository->pending_storage = Storage_Create();
  Storage_SetLogCallback(repository->pending_storage, repository, SubLog);

  // Piece weight and file weight add up to 1 in each pair. The copy leans more on pieces, while
  // the apply step gives files a larger share.
  repository->copy = NewCopy(repository, 0.8, 0.2);
  repository->apply = NewCopy(repository, 0.6, 0.4);
  repository->local_cleanup = NewCleanup(repository, repository->local_storage, OnLocalCleanupError);
  repository->pending_cleanup = NewCleanup(repository, repository->pending_storage, OnPendingCleanupError);

  repository->config = Dictionary_Create();
  repository->delta = StorageDelta_Create();
  StorageDelta_SetLogCallback(repository->delta, repository, SubLog);
  StorageDelta_SetSourceStorage(repository->delta, repository->local_storage);
  // The copy's local reads and the delta's source reads are of the same
  // storage: a changed piece's installed bytes are read and hashed once.
  StorageCopy_SetSourceCache(repository->copy, StorageDelta_GetCache(repository->delta));
  repository->piece_mask = BitField_Create();
  repository->local_metafile = MetaFile_Create();
  // Only the local metafile has error reporting turned off; its result callback is still set, so
  // outcomes do reach Repository_HandleError.
  MetaFile_SetReportError(repository->local_metafile, false);
  MetaFile_SetResultCallback(repository->local_metafile, repository, OnLocalMetaFileResult);
  MetaFile_SetLogCallback(repository->local_metafile, repository, SubLog);
  repository->remote_metafile = MetaFile_Create();
  MetaFile_SetKeepFailedRequest(repository->remote_metafile, true);
  MetaFile_SetResultCallback(repository->remote_metafile, repository, OnRemoteMetaFileResult);
  MetaFile_SetLogCallback(repository->remote_metafile, repository, SubLog);

  repository->local_meter = MeterRW_Create();
  repository->remote_meter = MeterRW_Create();
  // Linking a meter to a parent lets the two repository meters total the traffic of their
  // documents. Alias, catalog and remote metafile count as remote, the local metafile as local.
  MeterRW_SetParent(Alias_GetMeterRW(repository->alias), repository->remote_meter);
  MeterRW_SetParent(Catalog_GetMeterRW(repository->catalog), repository->remote_meter);
  MeterRW_SetParent(MetaFile_GetMeterRW(repository->remote_metafile), repository->remote_meter);
  MeterRW_SetParent(MetaFile_GetMeterRW(repository->local_metafile), repository->local_meter);

  // Registered last, so the repository is complete before a notification can reach it. The key is
  // the instance id, and the key handed back in retain_key is what Delete needs to remove the
  // observer.
  NotificationCenter_AddRetainObserverKeyed(repository->header.InstanceId, repository, OnRetain,
                                            &repository->retain_key);
  return repository;
}

Repository *Repository_AddRef(Repository *repository) {
  CHECK_REPOSITORY(repository);
  return static_cast<Repository *>(Class_AddRef(repository));
}

bool Repository_Release(Repository **repository) { return KVT_RELEASE_CLASS(repository, REPOSITORY_CLASS_ID); }

bool Repository_IsInstance(const void *pointer) {
  return pointer != nullptr && static_cast<const ClassObject *>(pointer)->ClassId == REPOSITORY_CLASS_ID;
}

// ---- Setup ----------------------------------------------------------------------------------------

bool Repository_Configure(Repository *repository, Dictionary *dict) {
  CHECK_REPOSITORY(repository);
  KVT_CHECK_POINTER(dict);
  Dictionary_Sync(repository->config, dict, nullptr, nullptr);
  repository->name[0] = 0;
  const char *name = nullptr;
  if (!Dictionary_GetString(repository->config, "repository", &name)) {
    Repository_RecordConfigError(repository);
    Repository_Log(repository, "Configuration dictionary missing %s", "repository");
    return false;
  }
  String_Copy(repository->name, name, sizeof(repository->name));
  repository->local_metafile_configured = true;
  // Without a local metafile path there is nowhere to save one, so saving is switched off along
  // with the configured flag.
  if (!Dictionary_HasKey(repository->config, "metafile")) {
    repository->local_metafile_configured = false;
    repository->metafile_save = false;
  }
  return true;
}

bool Repository_SetAppConfig(Repository *repository, Dictionary *app_config) {
  CHECK_REPOSITORY(repository);
  // The pointer is stored without taking a reference, and Delete does not release it. The caller
  // must keep the dictionary alive for as long as the repository may use it, or pass null first.
  repository->app_config = app_config;
  // Null only forgets the dictionary; limits set by an earlier call stay in force in the
  // documents.
  if (app_config == nullptr) return true;
  int32_t limit = 0;
  // The limit is put back to 0 whenever a key is missing. One variable serves all three lookups,
  // so without this a missing catalog limit would inherit the metafile's value.
  if (!Dictionary_GetInt32Path(app_config, "metafile.limitSize", &limit)) limit = 0;
  MetaFile_SetSizeLimit(repository->local_metafile, limit);
  MetaFile_SetSizeLimit(repository->remote_metafile, limit);
  if (!Dictionary_GetInt32Path(app_config, "catalog.limitSize", &limit)) limit = 0;
  Catalog_SetSizeLimit(repository->catalog, limit);
  if (!Dictionary_GetInt32Path(app_config, "alias.limitSize", &limit)) limit = 0;
  Alias_SetSizeLimit(repository->alias, limit);
  return true;
}

bool Repository_SetEventQueue(Repository *repository, EventQueue *queue) {
  CHECK_REPOSITORY(repository);
  // The repository holds the queue through EventQueue_Assign and releases it in Delete. It needs
  // the queue itself for Repository_PostSetActive; the calls below pass the same queue to the
  // sub-objects.
  EventQueue_Assign(&repository->event_queue, queue);
  Alias_SetEventQueue(repository->alias, queue);
  Catalog_SetEventQueue(repository->catalog, queue);
  MetaFile_SetEventQueue(repository->local_metafile, queue);
  MetaFile_SetEventQueue(repository->remote_metafile, queue);
  Storage_SetEventQueue(repository->local_storage, queue);
  Storage_SetEventQueue(repository->pending_storage, queue);
  StorageCopy_SetEventQueue(repository->copy, queue);
  StorageCopy_SetEventQueue(repository->apply, queue);
  StorageCleanup_SetEventQueue(repository->local_cleanup, queue);
  StorageCleanup_SetEventQueue(repository->pending_cleanup, queue);
  return true;
}

EventQueue *Repository_GetEventQueue(Repository *repository) {
  CHECK_REPOSITORY(repository);
  return repository->event_queue;
}

// Changes which thread Repository_PostSetActive wakes. It should be the thread that serves the
// event queue, or a posted change may wait until that thread wakes by itself.
bool Repository_SetThreadId(Repository *repository, uint32_t thread_id) {
  CHECK_REPOSITORY(repository);
  repository->owner_thread = thread_id;
  return true;
}

bool Repository_SetLogCallback(Repository *repository, void *user, RepositoryLogFunction function) {
  CHECK_REPOSITORY(repository);
  repository->log_user = user;
  repository->log_function = function;
  return true;
}

// A null function clears the slot instead of storing null. The callback gets the flags before and
// after each change and runs at the end of Repository_SetStateFlags.
bool Repository_SetStateCallback(Repository *repository, void *user, RepositoryStateFunction function) {
  CHECK_REPOSITORY(repository);
  if (function == nullptr) return Callback_Clear(&repository->state_callback);
  return Callback_Set(&repository->state_callback, false, user, reinterpret_cast<void *>(function));
}

// Same signature as the state callback, but called for changes to the action flags, from
// Repository_SetActionFlags.
bool Repository_SetActionsCallback(Repository *repository, void *user, RepositoryStateFunction function) {
  CHECK_REPOSITORY(repository);
  if (function == nullptr) return Callback_Clear(&repository->actions_callback);
  return Callback_Set(&repository->actions_callback, false, user, reinterpret_cast<void *>(function));
}

bool Repository_SetCatalogCallback(Repository *repository, void *user, RepositoryCatalogFunction function) {
  CHECK_REPOSITORY(repository);
  if (function == nullptr) return Callback_Clear(&repository->catalog_callback);
  return Callback_Set(&repository->catalog_callback, false, user, reinterpret_cast<void *>(function));
}

bool Repository_SetCertStore(Repository *repository, CertStore *store) {
  CHECK_REPOSITORY(repository);
  Alias_SetCertStore(repository->alias, store);
  Catalog_SetCertStore(repository->catalog, store);
  MetaFile_SetCertStore(repository->local_metafile, store);
  MetaFile_SetCertStore(repository->remote_metafile, store);
  return true;
}

bool Repository_SetStallTime(Repository *repository, double seconds) {
  CHECK_REPOSITORY(repository);
  repository->stall_time = seconds;
  return true;
}

bool Repository_SetRequireAuthentication(Repository *repository, bool on) {
  CHECK_REPOSITORY(repository);
  repository->require_authentication = on;
  return true;
}

bool Repository_SetCopyEnabled(Repository *repository, bool on) {
  CHECK_REPOSITORY(repository);
  repository->copy_enabled = on;
  return true;
}

bool Repository_SetUseDelta(Repository *repository, bool on) {
  CHECK_REPOSITORY(repository);
  repository->use_delta = on;
  return true;
}

bool Repository_SetUseCatalogMask(Repository *repository, bool on) {
  CHECK_REPOSITORY(repository);
  repository->use_catalog_mask = on;
  return true;
}

// Clears the error record, the meters and the timers without touching the action or state flags.
// The loop includes REPOSITORY_STATEFLAG_MAXBITS itself because timers are stored at bit number
// plus one.
bool Repository_Reset(Repository *repository) {
  CHECK_REPOSITORY(repository);
  repository->last_error_source = 0;
  repository->last_error_index = 0;
  repository->last_error_type = 0;
  repository->last_error_code = 0;
  repository->last_error_code_ex = 0;
  repository->error_count = 0;
  repository->delta_failures = 0;
  MeterRW_ResetCounters(repository->local_meter);
  MeterRW_ResetCounters(repository->remote_meter);
  double now = StorageClock_Now();
  repository->erase_retry_time = now;
  for (int32_t i = 0; i <= REPOSITORY_STATEFLAG_MAXBITS; ++i) {
    // timed_flags is left alone, so a state that is being timed goes on being timed, now counted
    // from this moment with a total of zero.
    repository->state_start[i] = now;
    repository->state_total[i] = 0;
  }
  return true;
}

// ---- Actions ------------------------------------------------------------------------------------

bool Repository_SetActionFlags(Repository *repository, uint32_t flags) {
  CHECK_REPOSITORY(repository);
  uint32_t old_flags = repository->action_flags;
  if (flags == old_flags) return true;
  // Stored before anything is stopped, so code called back during the stops already sees the new
  // flags.
  repository->action_flags = flags;
  bool sync_ended = (old_flags & REPOSITORY_ACTIONFLAG_SYNC) != 0 && (flags & REPOSITORY_ACTIONFLAG_SYNC) == 0;
  bool erase_ended = (old_flags & REPOSITORY_ACTIONFLAG_ERASE) != 0 && (flags & REPOSITORY_ACTIONFLAG_ERASE) == 0;
  if (sync_ended) {
    StorageCopy_Stop(repository->copy);
    StorageCopy_Stop(repository->apply);
  }
  // Cleanups serve both synchronizing and erasing, so dropping either flag stops them. The copies
  // belong to synchronizing alone and are left untouched when only erasing ends.
  if (sync_ended || erase_ended) {
    StorageCleanup_Stop(repository->local_cleanup);
    StorageCleanup_Stop(repository->pending_cleanup);
  }
  CallStateSlot(&repository->actions_callback, repository, old_flags, flags);
  return true;
}

// Reads the current flags, changes one bit and writes the whole word back. There is no lock around
// this, so two threads doing it at once could lose a change; Repository_PostSetActive is the way
// in from another thread.
static bool SetActionBit(Repository *repository, uint32_t bit, bool on) {
  CHECK_REPOSITORY(repository);
  uint32_t flags = repository->action_flags;
  return Repository_SetActionFlags(repository, on ? flags | bit : flags & ~bit);
}

bool Repository_SetRefresh(Repository *repository, bool on) {
  return SetActionBit(repository, REPOSITORY_ACTIONFLAG_REFRESH, on);
}
bool Repository_SetSync(Repository *repository, bool on) { return SetActionBit(repository, REPOSITORY_ACTIONFLAG_SYNC, on); }
bool Repository_SetErase(Repository *repository, bool on) {
  return SetActionBit(repository, REPOSITORY_ACTIONFLAG_ERASE, on);
}
bool Repository_SetActive(Repository *repository, bool on) {
  return SetActionBit(repository, REPOSITORY_ACTIONFLAG_ACTIVE, on);
}

// Lets another thread change the active flag by queueing the change for the owner. Returns false
// when there is no queue or the post fails, and then nothing has changed.
bool Repository_PostSetActive(Repository *repository, bool on) {
  CHECK_REPOSITORY(repository);
  if (repository->event_queue == nullptr) return false;
  ActiveChange change{on};
  // Keeps the repository alive until the event is delivered. On success OnActiveChange drops this
  // reference; if the post fails no one else will, so it is dropped here.
  Repository_AddRef(repository);
  if (!EventQueue_Post(repository->event_queue, repository, &change, sizeof(change), OnActiveChange, kModule,
                       __LINE__)) {
    Repository_Release(&repository);
    return false;
  }
  // The owner may be asleep, so it is woken to pick up the event instead of waiting for its next
  // turn.
  Thread_Wake(repository->owner_thread);
  return true;
}

// Asks for an end but does not wait for it; Repository_IsStopped tells when the states have wound
// down. A second call returns at once, so Delete can call it freely.
bool Repository_Shutdown(Repository *repository) {
  CHECK_REPOSITORY(repository);
  if (repository->shut_down) return true;
  repository->shut_down = true;
  // SHUTDOWN goes up before the other flags drop, so an actions callback that sees SYNC vanish can
  // tell a shutdown from a normal stop. Each bit that really changes makes its own callback.
  SetActionBit(repository, REPOSITORY_ACTIONFLAG_SHUTDOWN, true);
  SetActionBit(repository, REPOSITORY_ACTIONFLAG_ACTIVE, false);
  SetActionBit(repository, REPOSITORY_ACTIONFLAG_REFRESH, false);
  SetActionBit(repository, REPOSITORY_ACTIONFLAG_SYNC, false);
  SetActionBit(repository, REPOSITORY_ACTIONFLAG_ERASE, false);
  // Storages stop after the flags are dropped, since dropping SYNC or ERASE has by then stopped
  // the copies and cleanups that use them.
  Storage_Stop(repository->local_storage);
  Storage_Stop(repository->pending_storage);
  for (RepositoryRemote &remote : repository->data.remotes) Storage_Stop(remote.storage);
  return true;
}

// ---- Queries ----------------------------------------------------------------------------------------

uint32_t Repository_GetActionFlags(Repository *repository) {
  CHECK_REPOSITORY(repository);
  return repository->action_flags;
}

uint32_t Repository_GetStateFlags(Repository *repository) {
  CHECK_REPOSITORY(repository);
  return repository->state_flags;
}

// Each output may be null when the caller does not want it. The values describe the latest
// recorded error and stay until the next one or a Repository_Reset.
bool Repository_GetLastError(Repository *repository, int32_t *source, int32_t *index, int32_t *type, int32_t *code,
                             int32_t *code_ex) {
  CHECK_REPOSITORY(repository);
  if (source != nullptr) *source = repository->last_error_source;
  if (index != nullptr) *index = repository->last_error_index;
  if (type != nullptr) *type = repository->last_error_type;
  if (code != nullptr) *code = repository->last_error_code;
  if (code_ex != nullptr) *code_ex = repository->last_error_code_ex;
  return true;
}

int32_t Repository_GetErrorCount(Repository *repository) {
  CHECK_REPOSITORY(repository);
  return repository->error_count;
}

int32_t Repository_GetDeltaFailures(Repository *repository) {
  CHECK_REPOSITORY(repository);
  return repository->delta_failures;
}

// Returns true even when no id is known, with an empty string in the buffer. A caller must look at
// the text, not at the result.
bool Repository_GetLocalId(Repository *repository, char *buffer, int32_t size) {
  CHECK_REPOSITORY(repository);
  KVT_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = 0;
  // The buffer is emptied again here because a failed MetaFile_GetId may have left something in
  // it.
  if (!MetaFile_IsLoaded(repository->local_metafile) || !MetaFile_GetId(repository->local_metafile, buffer, size))
    if (size > 0) buffer[0] = 0;
  return true;
}

// Tries the sources in a fixed order: loaded remote metafile, catalog, alias, then the stored
// remote_id. An empty id counts as no answer and falls through to the next source. Unlike
// Repository_GetLocalId, it returns false when nothing is found.
bool Repository_GetRemoteId(Repository *repository, char *buffer, int32_t size) {
  CHECK_REPOSITORY(repository);
  KVT_CHECK_POINTER(buffer);
  if (size > 0) buffer[0] = 0;
  if (MetaFile_IsLoaded(repository->remote_metafile) && MetaFile_GetId(repository->remote_metafile, buffer, size) &&
      buffer[0] != 0)
    return true;
  if (!Catalog_IsSkipped(repository->catalog) && Catalog_IsLoaded(repository->catalog) &&
      Catalog_IsSuccess(repository->catalog) && Catalog_GetId(repository->catalog, buffer, size) && buffer[0] != 0)
    return true;
  if (!Alias_IsSkipped(repository->alias) && Alias_IsLoaded(repository->alias) && Alias_IsSuccess(repository->alias)) {
    const char *id = Alias_GetRemoteId(repository->alias);
    if (id != nullptr && id[0] != 0) {
      String_Copy(buffer, id, size);
      return true;
    }
  }
  if (repository->remote_id[0] != 0) {
    String_Copy(buffer, repository->remote_id, size);
    return true;
  }
  // An earlier source may have written to the buffer before it was rejected, so it is emptied once
  // more before reporting failure.
  if (size > 0) buffer[0] = 0;
  return false;
}

// A "remote.metafile" entry in the configuration wins over the catalog's answer. Null means the
// configuration has none and the catalog is skipped. The string is not the caller's to free.
const char *Repository_GetRemoteMetafileUrl(Repository *repository) {
  CHECK_REPOSITORY(repository);
  const char *url = nullptr;
  if (Dictionary_GetStringPath(repository->config, "remote.metafile", &url)) return url;
  if (Catalog_IsSkipped(repository->catalog)) return nullptr;
  return Catalog_GetMetafile(repository->catalog);
}

bool Repository_GetLocalMetafilePath(Repository *repository, char *buffer, int32_t size) {
  CHECK_REPOSITORY(repository);
  return Dictionary_GetStringCopy(repository->config, "metafile", buffer, size);
}

bool Repository_HasApplyPhase(Repository *repository) {
  CHECK_REPOSITORY(repository);
  return repository->apply_phase;
}

bool Repository_HasCleanPhase(Repository *repository) {
  CHECK_REPOSITORY(repository);
  return repository->cleanup;
}

bool Repository_IsCopyComplete(Repository *repository) {
  CHECK_REPOSITORY(repository);
  return StorageCopy_IsComplete(repository->copy);
}

bool Repository_IsApplyComplete(Repository *repository) {
  CHECK_REPOSITORY(repository);
  return StorageCopy_IsComplete(repository->apply);
}

bool Repository_IsCleanComplete(Repository *repository) {
  CHECK_REPOSITORY(repository);
  // StopTransfers clears this flag, so a finished cleanup from an earlier run cannot pass for the
  // current one before the storages are set up again.
  if (!repository->storages_configured) return false;
  // An unfinished local cleanup does not hold things up when the repository is flagged as not
  // installed.
  if (!StorageCleanup_IsComplete(repository->local_cleanup) &&
      (repository->state_flags & REPOSITORY_STATEFLAG_NOTINSTALLED) == 0)
    return false;
  // The pending cleanup counts only when the pending storage has a source; otherwise waiting for
  // it could block completion for good.
  if (Storage_HasSource(repository->pending_storage) && !StorageCleanup_IsComplete(repository->pending_cleanup))
    return false;
  return true;
}

// The shutdown request alone is not enough: the state flags show what is still running, so ALIVE,
// SYNC and REFRESH must all have dropped too.
bool Repository_IsStopped(Repository *repository) {
  CHECK_REPOSITORY(repository);
  return (repository->action_flags & REPOSITORY_ACTIONFLAG_SHUTDOWN) != 0 &&
         (repository->state_flags &
          (REPOSITORY_STATEFLAG_ALIVE | REPOSITORY_STATEFLAG_SYNC | REPOSITORY_STATEFLAG_REFRESH)) == 0;
}

// Adds up the finished periods of one state and, if it is running now, the current one. With 12
// seconds stored and a start 5 seconds ago, the result is 17.
bool Repository_GetStateTime(Repository *repository, uint32_t bit, double *seconds) {
  CHECK_REPOSITORY(repository);
  KVT_CHECK_POINTER(seconds);
  KVT_ASSERT(bit != 0 && (bit & (bit - 1)) == 0, "Not a single state bit (%u)", bit);
  KVT_ASSERT(bit != 0x80000000u, "Index exceeds state range");
  // Slots are shifted up by one against bit numbers: 0x10 is bit 4 and uses slot 5. UpdateTimers
  // uses the same rule. It times bits 0 to 30 only, which is why the top bit is refused above.
  int32_t index = BitNumber(bit) + 1;
  *seconds = repository->state_total[index];
  if ((repository->action_flags & REPOSITORY_ACTIONFLAG_ACTIVE) != 0 && (repository->state_flags & bit) != 0)
    *seconds += StorageClock_Now() - repository->state_start[index];
  return true;
}

MeterRW *Repository_GetLocalMeter(Repository *repository) {
  CHECK_REPOSITORY(repository);
  return repository->local_meter;
}

MeterRW *Repository_GetRemoteMeter(Repository *repository) {
  CHECK_REPOSITORY(repository);
  return repository->remote_meter;
}

// Adds to the value already in count instead of starting from zero, so a caller can total several
// repositories. The caller must therefore set it first, as Repository_GetStatus does.
bool Repository_CountPendingRequests(Repository *repository, int32_t *count) {
  CHECK_REPOSITORY(repository);
  KVT_CHECK_POINTER(count);
  *count += Storage_GetPendingRequests(repository->local_storage);
  *count += Storage_GetPendingRequests(repository->pending_storage);
  for (RepositoryRemote &remote : repository->data.remotes) *count += Storage_GetPendingRequests(remote.storage);
  return true;
}

// Sets count from zero, unlike Repository_CountPendingRequests. Only remotes are looked at, names
// are compared without regard to case, and a null connection matches nothing, which gives 0.
bool Repository_CountStorages(Repository *repository, const char *connection, bool active_only, int32_t *count) {
  CHECK_REPOSITORY(repository);
  KVT_CHECK_POINTER(count);
  *count = 0;
  for (RepositoryRemote &remote : repository->data.remotes) {
    if (active_only && !remote.active) continue;
    const char *name = Storage_GetConnection(remote.storage);
    if (connection != nullptr && name != nullptr && String_EqualsIgnoreCase(name, connection)) ++*count;
  }
  return true;
}

const char *Repository_ErrorSourceName(int32_t source) {
  // Sources are numbered from 1, so slot 0 only fills the gap and the number can be used as the
  // index directly: 7 gives "StorageDelta". Numbers outside 1 to 9, such as 12, give "Alias". A
  // new source needs both a new entry here and a wider range below.
  static const char *const kNames[] = {"Alias",         "Alias",          "Catalog",
                                       "MetaFileLocal", "MetaFileRemote", "StorageLocal",
                                       "StorageRemote", "StorageDelta",   "StoragePending",
                                       "Config"};
  return source >= 1 && source <= 9 ? kNames[source] : "Alias";
}

// ---- State flags -----------------------------------------------------------------------------------

static void UpdateTimers(Repository *repository, uint32_t new_flags) {
  double now = StorageClock_Now();
  // While the repository is not active only PAUSE is timed, so the other states do not gather time
  // when nothing is meant to happen.
  uint32_t timed = (repository->action_flags & REPOSITORY_ACTIONFLAG_ACTIVE) != 0
                       ? new_flags
                       : (new_flags & REPOSITORY_STATEFLAG_PAUSE);
  for (int32_t number = 0; number < 31; ++number) {
    uint32_t bit = 1u << number;
    int32_t index = number + 1;
    bool now_timed = (timed & bit) != 0;
    bool was_timed = (repository->timed_flags & bit) != 0;
    if (now_timed && !was_timed) repository->state_start[index] = now;
    else if (!now_timed && was_timed) {
      repository->state_total[index] += now - repository->state_start[index];
      repository->state_start[index] = now;
    }
  }
  // Keeps the filtered set, not the state flags themselves, because the next call must know which
  // timers were really running.
  repository->timed_flags = timed;
}

// Puts copies, storages and delta back to their starting point so a new phase inherits nothing.
// Clearing storages_configured marks the setup as no longer valid; Repository_IsCleanComplete then
// answers false until it is done again.
static void StopTransfers(Repository *repository) {
  StorageCopy_Reset(repository->copy);
  StorageCopy_Reset(repository->apply);
  Storage_Reset(repository->local_storage);
  Storage_Reset(repository->pending_storage);
  for (RepositoryRemote &remote : repository->data.remotes) Storage_Reset(remote.storage);
  StorageDelta_Reset(repository->delta);
  repository->storages_configured = false;
}

// The argument means run, not pause: it is false when PAUSE is raised and true when PAUSE drops,
// and goes unchanged to Storage_SetPaused. Mind this sense when adding a call.
static void SetPaused(Repository *repository, bool run) {
  Storage_SetPaused(repository->local_storage, run);
  Storage_SetPaused(repository->pending_storage, run);
  for (RepositoryRemote &remote : repository->data.remotes) Storage_SetPaused(remote.storage, run);
}

// Winds up a synchronize or erase. It must run after the flags and timers are updated, so that the
// logged time covers the whole phase.
static void PhaseEnded(Repository *repository, uint32_t bit, const char *what) {
  Dictionary *status = Dictionary_Create();
  // The status is taken and logged before the buffers are freed, so the dump shows the requests as
  // the phase left them.
  Repository_GetStatus(repository, status);
  Repository_DumpDictionary(repository, status);
  Dictionary_Release(&status);
  // Gives back the memory of the transfer buffers, including those of child requests, while the
  // request objects stay in the list. The spare buffers are dropped after the loop, so any that
  // the loop leaves behind as spares go too.
  for (RepositoryRequestEntry &entry : repository->data.requests) {
    StorageRequest_FreeBuffer(entry.request);
    StorageRequest *child = StorageRequest_GetChild(entry.request);
    if (child != nullptr) StorageRequest_FreeBuffer(child);
  }
  StorageRequest_DropSpareBuffers();
  double seconds = 0;
  Repository_GetStateTime(repository, bit, &seconds);
  Repository_Log(repository, "%s stopped (%s) (%.2fs)", what, repository->name, seconds);
}

// Turns a new set of state flags into actions on the bits that changed. Resets for raised bits
// come first, then timers and the stored flags, then the reports for dropped bits and finally the
// callback. An unchanged value does nothing.
bool Repository_SetStateFlags(Repository *repository, uint32_t flags) {
  CHECK_REPOSITORY(repository);
  uint32_t old_flags = repository->state_flags;
  if (flags == old_flags) return true;
  // Going from binary 0110 to 0011 gives raised 0001 and dropped 0100; the bit set in both appears
  // in neither, so a continuing state is not restarted.
  uint32_t raised = flags & ~old_flags;
  uint32_t dropped = old_flags & ~flags;
  if ((raised & REPOSITORY_STATEFLAG_REFRESH) != 0) {
    Repository_Log(repository, "Refresh started (%s)", repository->name);
    // A refresh starts by forgetting the four documents as well as the transfers. Synchronize and
    // erase below reset only the transfers, so they can go on using what a refresh has loaded.
    Alias_Reset(repository->alias);
    Catalog_Reset(repository->catalog);
    MetaFile_Reset(repository->local_metafile);
    MetaFile_Reset(repository->remote_metafile);
    StopTransfers(repository);
  }
  if ((raised & REPOSITORY_STATEFLAG_SYNC) != 0) {
    Repository_Log(repository, "Synchronize started (%s)", repository->name);
    StopTransfers(repository);
  }
  if ((raised & REPOSITORY_STATEFLAG_ERASE) != 0) {
    Repository_Log(repository, "Erase started (%s)", repository->name);
    StopTransfers(repository);
  }
  if ((raised & REPOSITORY_STATEFLAG_PAUSE) != 0) SetPaused(repository, false);
  if ((dropped & REPOSITORY_STATEFLAG_PAUSE) != 0) SetPaused(repository, true);
  // Has to come before the reports below. It adds the ending period to the total, and once
  // state_flags no longer has the bit, Repository_GetStateTime returns just that total without
  // counting the period twice.
  UpdateTimers(repository, flags);
  repository->state_flags = flags;
  if ((dropped & REPOSITORY_STATEFLAG_REFRESH) != 0) {
    double seconds = 0;
    Repository_GetStateTime(repository, REPOSITORY_STATEFLAG_REFRESH, &seconds);
    Repository_Log(repository, "Refresh stopped (%s) (%.2fs)", repository->name, seconds);
  }
  if ((dropped & REPOSITORY_STATEFLAG_SYNC) != 0) PhaseEnded(repository, REPOSITORY_STATEFLAG_SYNC, "Synchronize");
  if ((dropped & REPOSITORY_STATEFLAG_ERASE) != 0) PhaseEnded(repository, REPOSITORY_STATEFLAG_ERASE, "Erase");
  // Called last, when flags, timers and buffers are settled, so the callback may query the
  // repository or even change its flags again.
  CallStateSlot(&repository->state_callback, repository, old_flags, flags);
  return true;
}

// ---- Status --------------------------------------------------------------------------------------------

static void AddMeter(Dictionary *dict, const char *prefix, MeterRW *meter) {
  int64_t read = 0, write = 0;
  char key[64];
  MeterRW_GetTotal(meter, &read, &write);
  std::snprintf(key, sizeof(key), "%sReadBytes", prefix);
  Dictionary_SetInt64(dict, key, read);
  std::snprintf(key, sizeof(key), "%sWriteBytes", prefix);
  Dictionary_SetInt64(dict, key, write);
  read = write = 0;
  MeterRW_GetRate(meter, &read, &write);
  std::snprintf(key, sizeof(key), "%sReadSpeed", prefix);
  Dictionary_SetInt64(dict, key, read);
  std::snprintf(key, sizeof(key), "%sWriteSpeed", prefix);
  Dictionary_SetInt64(dict, key, write);
  read = write = 0;
  MeterRW_GetPeakRate(meter, &read, &write);
  std::snprintf(key, sizeof(key), "%sMaxReadSpeed", prefix);
  Dictionary_SetInt64(dict, key, read);
  std::snprintf(key, sizeof(key), "%sMaxWriteSpeed", prefix);
  Dictionary_SetInt64(dict, key, write);
}

// Makes an empty dictionary under key and returns it for filling. It belongs to the parent, so
// callers do not release it.
static Dictionary *Child(Dictionary *dict, const char *key) {
  Dictionary *child = nullptr;
  Dictionary_SetDictionary(dict, key, nullptr, &child);
  return child;
}

// Combines both cleanups into one progress entry and then adds the separate status of each. The
// first two dictionaries are scratch copies used only to read the item counts, and are released
// here.
static void AddCleanupProgress(Repository *repository, Dictionary *dict) {
  Dictionary *local = Dictionary_Create();
  Dictionary *pending = Dictionary_Create();
  StorageCleanup_GetStatus(repository->local_cleanup, local);
  StorageCleanup_GetStatus(repository->pending_cleanup, pending);
  int64_t total = 0, complete = 0, pending_total = 0, pending_complete = 0;
  Dictionary_GetInt64(local, "itemsTotal", &total);
  Dictionary_GetInt64(local, "itemsComplete", &complete);
  Dictionary_GetInt64(pending, "itemsTotal", &pending_total);
  Dictionary_GetInt64(pending, "itemsComplete", &pending_complete);
  // -1 stands for no estimate and remains if neither cleanup gives one. Any real estimate is
  // larger, so the comparison below replaces it.
  double remaining = -1, pending_remaining = -1;
  StorageCleanup_GetRemainingTime(repository->local_cleanup, &remaining);
  StorageCleanup_GetRemainingTime(repository->pending_cleanup, &pending_remaining);
  Dictionary *cleanup = Child(dict, "cleanup");
  if (Storage_HasSource(repository->pending_storage)) {
    total += pending_total;
    complete += pending_complete;
    // The longer of the two times is taken, not the sum.
    if (pending_remaining > remaining) remaining = pending_remaining;
  }
  Dictionary_SetFloat64(cleanup, "remainingTime", remaining);
  // With 30 of 40 local items and 10 of 10 pending ones done, progress is 40 / 50 = 0.8. Having no
  // items gives 0 and avoids a division by zero.
  Dictionary_SetFloat64(cleanup, "progress", total < 1 ? 0.0 : static_cast<double>(complete) / static_cast<double>(total));
  Dictionary_Release(&local);
  Dictionary_Release(&pending);
  StorageCleanup_GetStatus(repository->local_cleanup, Child(dict, "cleanupLocal"));
  StorageCleanup_GetStatus(repository->pending_cleanup, Child(dict, "cleanupPending"));
}

// Fills the caller's dictionary with a snapshot. Changes to flags or counters are not made here,
// so it can be called at any time, as PhaseEnded does between two phases.
bool Repository_GetStatus(Repository *repository, Dictionary *dict) {
  CHECK_REPOSITORY(repository);
  KVT_CHECK_POINTER(dict);
  char id[REPOSITORY_ID_SIZE];
  Dictionary_SetString(dict, "name", repository->name);
  Dictionary_SetInt64(dict, "actionFlags", repository->action_flags);
  Dictionary_SetInt64(dict, "stateFlags", repository->state_flags);
  Repository_GetLocalId(repository, id, sizeof(id));
  Dictionary_SetString(dict, "localId", id);
  // The result is not checked: on failure the id is left empty, so the local id held in the same
  // buffer cannot show up as the remote one.
  Repository_GetRemoteId(repository, id, sizeof(id));
  Dictionary_SetString(dict, "remoteId", id);
  Dictionary_SetInt64(dict, "deltaFailures", repository->delta_failures);
  int32_t pending = 0;
  Repository_CountPendingRequests(repository, &pending);
  Dictionary_SetInt64(dict, "pendingRequests", pending);
  static const struct {
    const char *key;
    uint32_t bit;
  } kTimes[] = {
      {"localMetaFileLoadTime", REPOSITORY_STATEFLAG_LOCALMETAFILELOAD},
      {"remoteMetaFileLoadTime", REPOSITORY_STATEFLAG_REMOTEMETAFILELOAD},
      {"aliasLoadTime", REPOSITORY_STATEFLAG_ALIASLOAD},
      {"catalogLoadTime", REPOSITORY_STATEFLAG_CATALOGLOAD},
      {"localCleanTime", REPOSITORY_STATEFLAG_LOCALCLEAN},
      {"pendingCleanTime", REPOSITORY_STATEFLAG_PENDINGCLEAN},
      {"refreshTime", REPOSITORY_STATEFLAG_REFRESH},
      {"syncTime", REPOSITORY_STATEFLAG_SYNC},
      {"eraseTime", REPOSITORY_STATEFLAG_ERASE},
      {"stallTime", REPOSITORY_STATEFLAG_STALL},
      {"aliveTime", REPOSITORY_STATEFLAG_ALIVE},
      {"pauseTime", REPOSITORY_STATEFLAG_PAUSE},
  };
  // To report another state's time, add a row to the table. Each entry must hold a single bit, as
  // Repository_GetStateTime asserts.
  for (const auto &entry : kTimes) {
    double seconds = 0;
    Repository_GetStateTime(repository, entry.bit, &seconds);
    Dictionary_SetFloat64(dict, entry.key, seconds);
  }
  Dictionary *phases = nullptr;
  Dictionary_SetList(dict, "phases", nullptr, &phases);
  // The copy phase is always listed; apply and clean appear only when their flags are set. The
  // order is that of the work.
  Dictionary_AddString(phases, nullptr, "copy", nullptr);
  if (repository->apply_phase) Dictionary_AddString(phases, nullptr, "apply", nullptr);
  if (repository->cleanup) Dictionary_AddString(phases, nullptr, "clean", nullptr);
  Dictionary_SetInt64(dict, "errorCount", repository->error_count);
  Dictionary_SetInt64(dict, "lastErrorSource", repository->last_error_source);
  Dictionary_SetInt64(dict, "lastErrorIndex", repository->last_error_index);
  Dictionary_SetInt64(dict, "lastErrorType", repository->last_error_type);
  Dictionary_SetInt64(dict, "lastErrorCode", repository->last_error_code);
  Dictionary_SetInt64(dict, "lastErrorCodeEx", repository->last_error_code_ex);
  AddMeter(dict, "local", repository->local_meter);
  AddMeter(dict, "remote", repository->remote_meter);
  bool apply = repository->apply_phase;
  // Adds the apply step's pieces only when there is an apply phase: 100 copy and 40 apply pieces
  // give 140 with it and 100 without. The cast widens the first count, so the addition is done in
  // 64 bits.
  auto sum = [&](int32_t (*get)(StorageCopy *)) {
    return static_cast<int64_t>(get(repository->copy)) + (apply ? get(repository->apply) : 0);
  };
  Dictionary_SetInt64(dict, "piecesTotal", sum(StorageCopy_GetPiecesTotal));
  Dictionary_SetInt64(dict, "piecesSkipped", sum(StorageCopy_GetPiecesSkipped));
  Dictionary_SetInt64(dict, "piecesWritten", sum(StorageCopy_GetPiecesWritten));
  Dictionary_SetInt64(dict, "piecesMasked", sum(StorageCopy_GetPiecesMasked));
  Dictionary_SetInt64(dict, "piecesComplete", sum(StorageCopy_GetPiecesComplete));
  double average = 0, copy_average = 0, apply_average = 0;
  bool has_copy = StorageCopy_GetPieceAverageTime(repository->copy, &copy_average);
  bool has_apply = apply && StorageCopy_GetPieceAverageTime(repository->apply, &apply_average);
  // With both averages known, the result is their plain mean, not weighted by piece counts: 2 and
  // 4 seconds give 3. If only one is known it is used alone, so an absent one does not pull the
  // figure down; with neither it stays 0.
  if (has_copy && has_apply) average = (copy_average + apply_average) / 2;
  else if (has_copy) average = copy_average;
  else if (has_apply) average = apply_average;
  Dictionary_SetFloat64(dict, "pieceAverageTime", average);
  MetaFile_GetStatus(repository->local_metafile, Child(dict, "localMetaFile"));
  MetaFile_GetStatus(repository->remote_metafile, Child(dict, "remoteMetaFile"));
  Alias_GetStatus(repository->alias, Child(dict, "alias"));
  Catalog_GetStatus(repository->catalog, Child(dict, "catalog"));
  StorageDelta_GetStatus(repository->delta, Child(dict, "delta"));
  StorageCopy_GetStatus(repository->copy, Child(dict, "copy"));
  StorageCopy_GetStatus(repository->apply, Child(dict, "apply"));
  AddCleanupProgress(repository, dict);
  Storage_GetStatus(repository->local_storage, Child(dict, "local"));
  Dictionary *remotes = nullptr;
  Dictionary_SetList(dict, "remote", nullptr, &remotes);
  // One entry per remote in list order, active or not, so positions match data.remotes.
  for (RepositoryRemote &remote : repository->data.remotes) {
    Dictionary *child = nullptr;
    Dictionary_AddDictionary(remotes, nullptr, &child, nullptr);
    Storage_GetStatus(remote.storage, child);
  }
  Storage_GetStatus(repository->pending_storage, Child(dict, "pending"));
  Dictionary *requests = nullptr;
  Dictionary_SetList(dict, "requests", nullptr, &requests);
  // Lists all requests, idle ones included; "active" comes from the busy flag of the entry, while
  // index and state are asked of the request itself.
  for (RepositoryRequestEntry &entry : repository->data.requests) {
    Dictionary *child = nullptr;
    Dictionary_AddDictionary(requests, nullptr, &child, nullptr);
    Dictionary_SetBoolean(child, "active", entry.busy);
    Dictionary_SetFloat64(child, "resumeTime", entry.resume_time);
    Dictionary_SetInt64(child, "index", StorageRequest_GetPieceIndex(entry.request));
    Dictionary_SetInt64(child, "state", StorageRequest_GetState(entry.request));
    Dictionary_SetBoolean(child, "allowVCDiff", StorageRequest_AllowsDelta(entry.request));
  }
  return true;
}
