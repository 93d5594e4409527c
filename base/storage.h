// A storage: one place where a repository's content is kept or fetched
// from, bound to one source implementation (a table of 16 entries). It runs
// read, write, erase-piece, erase-file and complete-file operations as
// chains of steps on the I/O worker pool; between the source's transfer
// steps a read converts the data (decrypt, inflate, delta, layout) and
// checks the piece digests, asking for a password through the challenge
// broker when the one it has does not open the data. Every completion is
// delivered exactly once on the storage's event queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "core/callback.h"
#include "core/core-class.h"
#include "core/ioworker.h"

struct Dictionary;
struct EventQueue;
struct FileEntry;
struct FileList;
struct MetaFile;
struct MeterRW;
struct OffsetCache;
struct PieceList;
struct Storage;
struct StorageOperation;
struct StoragePrompt;
struct StorageRequest;

constexpr uint32_t STORAGE_CLASS_ID = 0xe9acbc51;
constexpr uint32_t STORAGEPROMPT_CLASS_ID = 0xe309a329;

// Storage flags.
enum : int32_t {
  STORAGE_FLAG_PAD = 1,
  STORAGE_FLAG_GZIP = 2,
  STORAGE_FLAG_VCDIFF = 4,
  STORAGE_FLAG_AES256 = 8,
};

enum : int32_t {
  STORAGE_CONNECTION_SIZE = 8192,
  STORAGE_PASSWORD_SIZE = 320,
  STORAGE_TYPE_SIZE = 320,
  STORAGE_HINT_EMPTY = 1,
};

// Extended codes of 989 "Storage".
enum : int32_t {
  STORAGE_ERROR_STOPPED = 1,
  STORAGE_ERROR_FORM = 2,       // data for a compressed or encrypted target is plain
  STORAGE_ERROR_CANCELLED = 9,
};

typedef void (*StorageLogFunction)(void *user, const char *format, ...);
typedef void (*StorageStepFunction)(Storage *storage, StorageOperation *operation);
// (storage, user, subject, code, code ex) on the thread of the storage's event queue.
typedef void (*StorageCompletion)(Storage *storage, void *user, void *subject, int32_t code,
                                  int32_t code_ex);
// (storage, user, operation) on the thread of the storage's event queue; it
// fills the request's source request and completes the operation later.
typedef void (*StorageDeltaSourceFunction)(Storage *storage, void *user, StorageOperation *operation);

struct StorageSource {
  const char *name;
  void *(*Create)();
  void (*AddRef)(void *source);
  void (*Release)(void **source);
  void (*SetLogCallback)(void *source, Storage *storage, StorageLogFunction function);
  bool (*Configure)(void *source, Storage *storage, Dictionary *app_config, Dictionary *dict,
                    int32_t *hints);
  void (*Stop)(void *source, Storage *storage);
  void (*SetPaused)(void *source, Storage *storage, bool run); // optional
  void (*GetStatus)(void *source, Storage *storage, Dictionary *dict);
  void (*Process)(void *source, Storage *storage);
  void (*Exists)(void *source, StorageOperation *operation);
  void (*Read)(void *source, StorageOperation *operation);
  void (*Write)(void *source, StorageOperation *operation);
  void (*ErasePiece)(void *source, StorageOperation *operation);
  void (*EraseFile)(void *source, StorageOperation *operation);
  void (*CompleteFile)(void *source, StorageOperation *operation);
};

struct StorageOperation {
  IOWorkerPacket packet;        // first: the worker pool runs the step runner
  Storage *storage;             // one reference for the record's life
  bool final;
  bool opening;                 // the chain's no-op first step
  StorageStepFunction step;
  void (*free)(StorageOperation *operation);
  void *data;                   // StorageRequest, MetaFile or FileList
  void *argument;               // segment, piece index (as intptr_t), file entry, cache; the user in the final step
  void *subject;                // final step: what the completion reports on
  StorageCompletion completion; // final step only
  int32_t code;
  int32_t code_ex;
  StorageOperation *next;
};

struct StorageData {
  std::mutex password_lock;     // Password and LastActivity
  std::mutex prompt_lock;       // Prompts
  std::list<StoragePrompt *> prompts;
  std::string connection;
  std::string password;
  double last_activity = 0;
};

struct Storage {
  ClassObject header;
  ClassInfo info;               // class "Storage"
  void *log_user;
  StorageLogFunction log_function;
  const StorageSource *source_interface;
  void *source_object;
  EventQueue *event_queue;
  MeterRW *meter;
  int32_t flags;
  int32_t error_count;          // atomic
  int32_t pending_requests;     // atomic
  CallbackSlot delta_source;
  int32_t stopped;              // atomic; set once
  StorageData data;
};

Storage *Storage_Create();
Storage *Storage_AddRef(Storage *storage);
bool Storage_Release(Storage **storage);
// Points a holder's slot at storage (NULL allowed): a reference taken on
// the new one, the old one released.
void Storage_Assign(Storage **slot, Storage *storage);
bool Storage_SetLogCallback(Storage *storage, void *user, StorageLogFunction function);
bool Storage_SetEventQueue(Storage *storage, EventQueue *queue);
EventQueue *Storage_GetEventQueue(Storage *storage);
bool Storage_SetDeltaSourceCallback(Storage *storage, void *user, StorageDeltaSourceFunction function);
bool Storage_Configure(Storage *storage, Dictionary *app_config, Dictionary *dict, int32_t *hints);
bool Storage_SetSource(Storage *storage, const StorageSource *table);
// The table of a type name; NULL while that source type is not built in.
const StorageSource *Storage_FindSource(const char *type);
const char *Storage_TypeName(const StorageSource *table);
bool Storage_HasSource(Storage *storage);
bool Storage_GetSourceTable(Storage *storage, const StorageSource **table);
void *Storage_GetSourceObject(Storage *storage);
bool Storage_Process(Storage *storage);
bool Storage_SetPaused(Storage *storage, bool run);
bool Storage_Stop(Storage *storage);
bool Storage_Reset(Storage *storage);

const char *Storage_GetConnection(Storage *storage);
bool Storage_SetConnection(Storage *storage, const char *text);
bool Storage_GetPassword(Storage *storage, char *buffer, int32_t size);
bool Storage_SetPassword(Storage *storage, const char *text);
int32_t Storage_GetFlags(Storage *storage);
bool Storage_SetFlags(Storage *storage, int32_t flags);
int32_t Storage_GetErrorCount(Storage *storage);
bool Storage_DecrementErrorCount(Storage *storage);
int32_t Storage_GetPendingRequests(Storage *storage);
double Storage_GetLastActivity(Storage *storage);
bool Storage_SetLastActivity(Storage *storage, double time);
MeterRW *Storage_GetMeter(Storage *storage);
int32_t Storage_GetPromptCount(Storage *storage);

// Checks the pieces of a request whose bytes a cache lent it (see
// StorageRequest_LendSource) against its metafile's digests, as a read
// would its buffer: each piece with a segment not marked cached and
// verified is hashed where its bytes lie, and the entries its segments name
// by their cache stamps are marked verified once the piece passes; (979, 0)
// on a mismatch.
bool Storage_CheckLent(Storage *storage, StorageRequest *request, OffsetCache *cache, void *user,
                       StorageCompletion completion);
bool Storage_Read(Storage *storage, StorageRequest *request, OffsetCache *cache, void *user,
                  StorageCompletion completion);
bool Storage_Write(Storage *storage, StorageRequest *request, void *user, StorageCompletion completion);
bool Storage_ErasePiece(Storage *storage, MetaFile *metafile, int32_t index, void *user,
                        StorageCompletion completion);
bool Storage_EraseFile(Storage *storage, FileList *list, FileEntry *entry, void *user,
                       StorageCompletion completion);
bool Storage_CompleteFile(Storage *storage, FileList *list, FileEntry *entry, void *user,
                          StorageCompletion completion);
// The decrypt step: decrypts with the storage's password; when that does not
// open the data, asks the challenge broker and retries with the answer.
void Storage_RequestPassword(Storage *storage, StorageOperation *operation);
// Ends one step; the only way a source reports the end of an operation.
bool Storage_CompleteOperation(StorageOperation *operation, int32_t code, int32_t code_ex);
// The digests of the request's pieces against its metafile: (979, 0) on a mismatch.
bool Storage_VerifyDigests(Storage *storage, StorageOperation *operation);
// What a read's passed digest check of piece index vouches for, as the offset
// cache keeps it for the piece's segments (check: OFFSETCACHE_CHECK_SIZE
// bytes): its size, or 0 when the list has no digest for the piece.
int32_t Storage_GetPieceCheck(PieceList *pieces, int32_t index, uint8_t *check);
// Replaces "{SourceInfoHash}", "{TargetInfoHash}", "{TargetDigest}" and
// "{TargetIndex}" (any case); every other text in braces stays as written.
// False when the result does not fit.
bool Storage_ExpandName(Storage *storage, const char *format, MetaFile *metafile, int32_t index,
                        const char *source_id, char *out, int32_t size);
// The same for a URL path: each placeholder value is percent-encoded (all but
// letters, digits and "-_.~"), the template's own text is kept.
bool Storage_ExpandUrlName(Storage *storage, const char *format, MetaFile *metafile, int32_t index,
                           const char *source_id, char *out, int32_t size);
bool Storage_GetStatus(Storage *storage, Dictionary *dict);
