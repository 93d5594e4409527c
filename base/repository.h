// A repository keeps one local copy of a content set in step with the set
// its remote sources describe: it resolves the wanted set (alias, catalog),
// loads the installed and the wanted metafile, copies the pieces that differ
// (optionally through a pending storage, an apply phase and VCDIFF deltas),
// erases what the new set no longer has and stores the new metafile. It can
// also erase an installed set.
//
// One owner thread drives it: every call and every completion of its
// sub-objects runs on the thread that flushes its event queue. Each
// Repository_Process advances the state machine by one step; the steps
// themselves live in repository-sync.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/callback.h"
#include "core/core-class.h"

struct Alias;
struct AsyncHTTP;
struct BitField;
struct Catalog;
struct CertStore;
struct Dictionary;
struct EventQueue;
struct MetaFile;
struct MeterRW;
struct NotificationRetainKey;
struct Repository;
struct Storage;
struct StorageCleanup;
struct StorageCopy;
struct StorageDelta;
struct StorageOperation;
struct StorageRequest;

constexpr uint32_t REPOSITORY_CLASS_ID = 0x8e5b0194;

enum : uint32_t {
  REPOSITORY_ACTIONFLAG_SYNC = 0x1,
  REPOSITORY_ACTIONFLAG_REFRESH = 0x2,
  REPOSITORY_ACTIONFLAG_ACTIVE = 0x4,
  REPOSITORY_ACTIONFLAG_SHUTDOWN = 0x8,
  REPOSITORY_ACTIONFLAG_ERASE = 0x10,
};

enum : uint32_t {
  REPOSITORY_STATEFLAG_NOTINSTALLED = 0x1,
  REPOSITORY_STATEFLAG_OUTOFDATE = 0x2,
  REPOSITORY_STATEFLAG_STALL = 0x4,
  REPOSITORY_STATEFLAG_ALIVE = 0x8,
  REPOSITORY_STATEFLAG_LOCAL = 0x10,
  REPOSITORY_STATEFLAG_REMOTE = 0x20,
  REPOSITORY_STATEFLAG_LOCALMETAFILE = 0x40,
  REPOSITORY_STATEFLAG_REMOTEMETAFILE = 0x80,
  REPOSITORY_STATEFLAG_LOCALMETAFILELOAD = 0x100,
  REPOSITORY_STATEFLAG_REMOTEMETAFILELOAD = 0x200,
  REPOSITORY_STATEFLAG_CATALOG = 0x400,
  REPOSITORY_STATEFLAG_CATALOGLOAD = 0x800,
  REPOSITORY_STATEFLAG_ALIAS = 0x1000,
  REPOSITORY_STATEFLAG_ALIASLOAD = 0x2000,
  REPOSITORY_STATEFLAG_COPY = 0x4000,
  REPOSITORY_STATEFLAG_PENDING = 0x20000,
  REPOSITORY_STATEFLAG_LOCALCLEAN = 0x40000,
  REPOSITORY_STATEFLAG_SYNC = 0x80000,
  REPOSITORY_STATEFLAG_REFRESH = 0x100000,
  REPOSITORY_STATEFLAG_PAUSE = 0x200000,
  REPOSITORY_STATEFLAG_ERASE = 0x400000,
  REPOSITORY_STATEFLAG_APPLY = 0x800000,
  REPOSITORY_STATEFLAG_PENDINGCLEAN = 0x1000000,
};

constexpr int32_t REPOSITORY_STATEFLAG_MAXBITS = 32;

// Error sources (Repository_ErrorSourceName gives their names).
enum : int32_t {
  REPOSITORY_SOURCE_ALIAS = 1,
  REPOSITORY_SOURCE_CATALOG = 2,
  REPOSITORY_SOURCE_METAFILE_LOCAL = 3,
  REPOSITORY_SOURCE_METAFILE_REMOTE = 4,
  REPOSITORY_SOURCE_STORAGE_LOCAL = 5,
  REPOSITORY_SOURCE_STORAGE_REMOTE = 6,
  REPOSITORY_SOURCE_STORAGE_DELTA = 7,
  REPOSITORY_SOURCE_STORAGE_PENDING = 8,
  REPOSITORY_SOURCE_CONFIG = 9,
};

// Operation types of an error report (the WebGet methods' numbers).
enum : int32_t {
  REPOSITORY_TYPE_READ = 1,
  REPOSITORY_TYPE_WRITE = 3,
  REPOSITORY_TYPE_ERASE = 4,
  REPOSITORY_TYPE_CONFIG = 5,
};

// Responses of the classifier: retry at the time, retry soon, ignore.
enum : int32_t {
  REPOSITORY_RESPONSE_RETRY_AT = 3,
  REPOSITORY_RESPONSE_RETRY_SOON = 4,
  REPOSITORY_RESPONSE_IGNORE = 5,
};

enum : int32_t {
  REPOSITORY_ID_SIZE = 134,
  REPOSITORY_NAME_SIZE = 1024,
};

typedef void (*RepositoryLogFunction)(void *user, const char *format, ...);
typedef void (*RepositoryStateFunction)(Repository *repository, void *user, uint32_t old_flags,
                                        uint32_t new_flags);
typedef void (*RepositoryCatalogFunction)(Repository *repository, void *user, Dictionary *document,
                                          int32_t *code_ex);

struct RepositoryRemote {
  Storage *storage;
  bool active;
};

struct RepositoryRequestEntry {
  StorageRequest *request;
  bool busy;
  double resume_time;
};

struct RepositoryData {
  std::vector<RepositoryRemote> remotes;
  std::vector<RepositoryRequestEntry> requests;
};

struct Repository {
  ClassObject header;
  ClassInfo info;                 // class "Repository"
  void *log_user;
  RepositoryLogFunction log_function;
  EventQueue *event_queue;
  Dictionary *app_config;         // the caller's
  Dictionary *config;
  Alias *alias;
  Catalog *catalog;
  StorageCleanup *local_cleanup;
  StorageCleanup *pending_cleanup;
  Storage *local_storage;
  Storage *pending_storage;
  StorageDelta *delta;
  MeterRW *local_meter;
  MeterRW *remote_meter;
  BitField *piece_mask;
  StorageCopy *copy;
  StorageCopy *apply;
  MetaFile *local_metafile;
  MetaFile *remote_metafile;
  NotificationRetainKey *retain_key;
  uint32_t owner_thread;
  uint32_t action_flags;
  uint32_t state_flags;
  uint32_t timed_flags;
  int32_t delta_failures;
  int32_t error_count;
  int32_t last_error_source;
  int32_t last_error_index;
  int32_t last_error_type;
  int32_t last_error_code;
  int32_t last_error_code_ex;
  double stall_time;
  double erase_retry_time;
  double state_start[REPOSITORY_STATEFLAG_MAXBITS + 1];
  double state_total[REPOSITORY_STATEFLAG_MAXBITS + 1];
  char remote_id[REPOSITORY_ID_SIZE];
  char name[REPOSITORY_NAME_SIZE];
  bool metafile_save;
  bool local_metafile_configured;
  bool storages_configured;
  bool cleanup;
  bool require_authentication;
  bool copy_enabled;
  bool use_delta;
  bool use_catalog_mask;
  bool apply_phase;
  bool shut_down;
  CallbackSlot state_callback;
  CallbackSlot actions_callback;
  CallbackSlot catalog_callback;
  RepositoryData data;
};

// ---- Life cycle ----------------------------------------------------------------

Repository *Repository_Create();
Repository *Repository_AddRef(Repository *repository);
bool Repository_Release(Repository **repository);
bool Repository_IsInstance(const void *pointer);

// ---- Setup (owner, before the first step) ---------------------------------------

bool Repository_Configure(Repository *repository, Dictionary *dict);
bool Repository_SetAppConfig(Repository *repository, Dictionary *app_config);
bool Repository_SetEventQueue(Repository *repository, EventQueue *queue);
EventQueue *Repository_GetEventQueue(Repository *repository);
bool Repository_SetThreadId(Repository *repository, uint32_t thread_id);
bool Repository_SetLogCallback(Repository *repository, void *user, RepositoryLogFunction function);
bool Repository_SetStateCallback(Repository *repository, void *user, RepositoryStateFunction function);
bool Repository_SetActionsCallback(Repository *repository, void *user, RepositoryStateFunction function);
bool Repository_SetCatalogCallback(Repository *repository, void *user, RepositoryCatalogFunction function);
bool Repository_SetCertStore(Repository *repository, CertStore *store);
bool Repository_SetStallTime(Repository *repository, double seconds);
bool Repository_SetRequireAuthentication(Repository *repository, bool on);
bool Repository_SetCopyEnabled(Repository *repository, bool on);
bool Repository_SetUseDelta(Repository *repository, bool on);
bool Repository_SetUseCatalogMask(Repository *repository, bool on);
bool Repository_Reset(Repository *repository);

// ---- Actions (owner thread) ---------------------------------------------------

bool Repository_SetRefresh(Repository *repository, bool on);
bool Repository_SetSync(Repository *repository, bool on);
bool Repository_SetErase(Repository *repository, bool on);
bool Repository_SetActive(Repository *repository, bool on);
bool Repository_SetActionFlags(Repository *repository, uint32_t flags);
bool Repository_Shutdown(Repository *repository);
// Posts the active change to the repository's event queue, so that a thread
// other than the owner never writes the action flags itself.
bool Repository_PostSetActive(Repository *repository, bool on);
// One step (repository-sync.cpp).
bool Repository_Process(Repository *repository);

// ---- Queries -------------------------------------------------------------------

uint32_t Repository_GetActionFlags(Repository *repository);
uint32_t Repository_GetStateFlags(Repository *repository);
bool Repository_GetLastError(Repository *repository, int32_t *source, int32_t *index, int32_t *type,
                             int32_t *code, int32_t *code_ex);
int32_t Repository_GetErrorCount(Repository *repository);
int32_t Repository_GetDeltaFailures(Repository *repository);
bool Repository_GetLocalId(Repository *repository, char *buffer, int32_t size);
bool Repository_GetRemoteId(Repository *repository, char *buffer, int32_t size);
const char *Repository_GetRemoteMetafileUrl(Repository *repository);
bool Repository_GetLocalMetafilePath(Repository *repository, char *buffer, int32_t size);
bool Repository_HasApplyPhase(Repository *repository);
bool Repository_HasCleanPhase(Repository *repository);
bool Repository_IsCopyComplete(Repository *repository);
bool Repository_IsApplyComplete(Repository *repository);
bool Repository_IsCleanComplete(Repository *repository);
bool Repository_IsStopped(Repository *repository);
bool Repository_GetStateTime(Repository *repository, uint32_t bit, double *seconds);
bool Repository_GetStatus(Repository *repository, Dictionary *dict);
MeterRW *Repository_GetLocalMeter(Repository *repository);
MeterRW *Repository_GetRemoteMeter(Repository *repository);
bool Repository_CountPendingRequests(Repository *repository, int32_t *count);
bool Repository_CountStorages(Repository *repository, const char *connection, bool active_only,
                              int32_t *count);
const char *Repository_ErrorSourceName(int32_t source);

// ---- Operations (repository-sync.cpp) -----------------------------------------------

int32_t Repository_HandleError(Repository *repository, int32_t source, int32_t index, int32_t count,
                               int32_t type, int32_t code, int32_t code_ex, double *retry_time);
int32_t Repository_OnCopyError(StorageCopy *copy, void *user, StorageRequest *request, int32_t kind,
                               int32_t index, int32_t count, int32_t type, int32_t code, int32_t code_ex,
                               double *retry_time);
void Repository_OnSelectStorage(StorageCopy *copy, void *user, Storage **storage);
bool Repository_OnAcquireRequest(StorageCopy *copy, void *user, StorageRequest **request);
void Repository_OnReleaseRequest(StorageCopy *copy, void *user, StorageRequest **request);
void Repository_OnDeltaSource(Storage *storage, void *user, StorageOperation *operation);
bool Repository_SetRequestCount(Repository *repository, int32_t count);
bool Repository_StartAlias(Repository *repository);
// The catalog's result and document callbacks.
int32_t Repository_OnCatalogResult(AsyncHTTP *http, void *user, int32_t count, int32_t type, int32_t code,
                                   int32_t code_ex, double *retry_time);
void Repository_OnCatalogDocument(Catalog *catalog, void *user, Dictionary *document, int32_t *code_ex);
bool Repository_StartCatalog(Repository *repository);
bool Repository_IsAlive(Repository *repository);
// Seconds 0 to 14 from the one per-process generator.
int32_t Repository_RandomRetryDelay();
// 0 for count <= 0, else 15 x 2^min(count - 1, 3) plus the random part.
double Repository_RetryDelay(Repository *repository, int32_t count);

// ---- Shared by the two halves of the module -------------------------------------

void Repository_Log(Repository *repository, const char *format, ...);
void Repository_LogVerbose(Repository *repository, const char *format, ...);
void Repository_RecordConfigError(Repository *repository);
bool Repository_SetStateFlags(Repository *repository, uint32_t flags);
void Repository_DumpDictionary(Repository *repository, Dictionary *dict);
