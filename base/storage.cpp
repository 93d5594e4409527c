/*
 * Runs reads, writes, erases and file completions as chains of small steps on the I/O worker, in
 * front of an exchangeable source table that does the actual transfer. A public call opens a
 * chain, appends source and conversion steps and closes it with a final step;
 * Storage_CompleteOperation carries an error from one step to the next and posts that next step.
 * The final step sends the result to the storage's event queue, where the caller's completion
 * runs. A decrypt step can stay open while a password prompt waits on the main thread. Every step
 * holds a storage reference, so the storage outlives its chains.
 */
#include "base/storage.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "base/metafile.h"
#include "base/offsetcache.h"
#include "base/storagefile.h"
#include "base/storagefilepiece.h"
#include "base/storagehttp.h"
#include "base/storagehttppiece.h"
#include "base/storagerequest.h"
#include "core/challenge.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "base/storageclock.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/url.h"
#include "core/vcdiffdecoder.h"
#include "core/webget.h"

static const char kModule[] = "base/storage";

// One open question for a password. The prompt owns a storage reference but not the operation:
// whoever removes the prompt from the storage's list must complete or repost that operation, and
// must leave the prompt itself to be freed on the main thread.
struct StoragePrompt {
  ClassObject header;
  Storage *storage;
  StorageOperation *operation;
  // The password that just failed to decrypt; OpenPromptEvent sends it along with the challenge.
  char tried[STORAGE_PASSWORD_SIZE];
};

namespace {

#define CHECK_STORAGE(storage) KVT_CHECK_CLASS((storage), STORAGE_CLASS_ID)

// The built-in source types by name; each table arrives with its source.
struct SourceType {
  const char *type;          // lower case
  const char *name;          // reported by Storage_TypeName
  const StorageSource *table;
};
// The order matters: Storage_FindSource uses the entry at index 3 for names it does not find here,
// so a new type goes behind the last one.
const SourceType kSourceTypes[] = {
    {"file", "file", &StorageFile_Interface},
    {"filepiece", "filePiece", &StorageFilePiece_Interface},
    {"http", "http", &StorageHTTP_Table},
    {"httppiece", "httpPiece", &StorageHTTPPiece_Table},
};

void Log(Storage *storage, const char *format, ...) {
  // Longer lines are cut to 1023 characters by vsnprintf. The finished text goes on through "%s",
  // so a percent sign inside it is not taken for a format a second time.
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (storage->log_function != nullptr) storage->log_function(storage->log_user, "%s", line);
  else KVT_LOG(LOG_DEBUG, 0, "Storage %s", line);
}

// The log function handed to sources: their lines carry the storage's name.
void SourceLog(void *user, const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  Log(static_cast<Storage *>(user), "%s", line);
}

// The acquire load pairs with the exchange in Storage_Stop. Workers and the main thread both ask,
// so the mark is read without a lock.
bool IsStopped(Storage *storage) { return __atomic_load_n(&storage->stopped, __ATOMIC_ACQUIRE) != 0; }

// Runs when the last reference goes. The source is released first because its log callback holds
// the storage as a bare pointer. StorageData was built with placement new, so its destructor has
// to be called by hand before the memory is freed.
void Delete(void *address) {
  Storage **pointer = static_cast<Storage **>(address);
  Storage *storage = *pointer;
  Storage_SetSource(storage, nullptr);
  // A queued delivery names the storage without holding a reference, since the final step gives
  // its own back after posting. It is cancelled here, while the queue is still held, so that it
  // cannot run on freed memory.
  EventQueue_Cancel(storage->event_queue, storage);
  EventQueue_Release(&storage->event_queue);
  MeterRW_Release(&storage->meter);
  Callback_Clear(&storage->delta_source);
  storage->data.~StorageData();
  KVT_FREE(storage);
  *pointer = nullptr;
}

// ---- Chains ---------------------------------------------------------------------------

void FreeOperation(StorageOperation *operation) {
  // The pointer is copied out before the delete, because the release needs it after the operation
  // is gone. The release comes last as it may free the storage.
  Storage *storage = operation->storage;
  delete operation;
  Storage_Release(&storage);
}

// Runs one step on the worker. A stop is tested before an earlier error, so it replaces that
// error's code. The final step is exempt from both tests, which is why a completion is delivered
// for failed and stopped chains too. The cast relies on the packet being the first member of
// StorageOperation.
void RunStep(void *, IOWorkerPacket *packet) {
  StorageOperation *operation = reinterpret_cast<StorageOperation *>(packet);
  Storage *storage = operation->storage;
  if (!operation->final && IsStopped(storage)) {
    Storage_CompleteOperation(operation, WEBGET_ERROR_STORAGE, STORAGE_ERROR_STOPPED);
  } else if (!operation->final && operation->code != 0) {
    // An earlier step failed: this one is skipped and its code handed on. If the first read of a
    // chain ends with 501, the steps behind it pass through here one by one and the final step
    // receives 501.
    Storage_CompleteOperation(operation, operation->code, operation->code_ex);
  } else if (operation->step != nullptr) {
    operation->step(storage, operation);
  } else {
    Storage_CompleteOperation(operation, 0, 0);
  }
}

StorageOperation *NewStep(Storage *storage, StorageStepFunction step, void *data, void *argument) {
  StorageOperation *operation = new StorageOperation{};
  operation->packet.function = RunStep;
  // One reference for each step, given back by FreeOperation; the next step therefore still has a
  // valid storage after the previous one was freed.
  operation->storage = Storage_AddRef(storage);
  operation->step = step;
  operation->free = FreeOperation;
  operation->data = data;
  operation->argument = argument;
  return operation;
}

// A list of steps under construction. Nothing runs before CloseChain posts the first one, so the
// caller's thread may still change the request and its segments while it adds steps.
struct Chain {
  Storage *storage;
  StorageOperation *first = nullptr;
  StorageOperation *last = nullptr;

  void Add(StorageStepFunction step, void *data, void *argument = nullptr) {
    StorageOperation *operation = NewStep(storage, step, data, argument);
    if (last != nullptr) last->next = operation;
    else first = operation;
    last = operation;
  }
};

Chain OpenChain(Storage *storage) {
  Chain chain{storage};
  // The opening step has no function, so RunStep completes it with success. It gives the chain a
  // first packet to post even when no real step follows, and the opening mark keeps it from
  // counting as activity of the storage.
  chain.Add(nullptr, nullptr);
  chain.first->opening = true;
  // Counted up here and down in DeliverEvent. A chain that is opened therefore has to be closed,
  // or the count stays up for good.
  __atomic_add_fetch(&storage->pending_requests, 1, __ATOMIC_ACQ_REL);
  return chain;
}

// The result of a chain, copied by value into the event because the final operation is freed
// before the event runs. It is moved with memcpy, so its members must stay trivially copyable.
struct Delivery {
  void *subject;
  void *user;
  StorageCompletion completion;
  int32_t code;
  int32_t code_ex;
};

void DeliverEvent(void *context, void *data) {
  Storage *storage = static_cast<Storage *>(context);
  Delivery delivery;
  std::memcpy(&delivery, data, sizeof(delivery));
  if (delivery.completion != nullptr)
    delivery.completion(storage, delivery.user, delivery.subject, delivery.code, delivery.code_ex);
  // Counted down only after the completion returned: inside the completion its own request still
  // counts as pending, and zero means that the delivered callbacks are done.
  __atomic_sub_fetch(&storage->pending_requests, 1, __ATOMIC_ACQ_REL);
}

void FinalStep(Storage *storage, StorageOperation *operation) {
  // Counts one error for a failed chain, however many of its steps were skipped on the way.
  if (operation->code != 0) __atomic_add_fetch(&storage->error_count, 1, __ATOMIC_ACQ_REL);
  Delivery delivery{operation->subject, operation->argument, operation->completion, operation->code,
                    operation->code_ex};
  EventQueue_Post(storage->event_queue, storage, &delivery, sizeof(delivery), DeliverEvent, kModule,
                  __LINE__);
  // The code 0 does not erase a failure, as Storage_CompleteOperation keeps the stored code when
  // it is given 0. There is no next step, so this only frees the operation and, after a success,
  // notes the activity.
  Storage_CompleteOperation(operation, 0, 0);
}

void CloseChain(Chain &chain, void *subject, void *user, StorageCompletion completion) {
  // The final step has no use for data; its argument carries the caller's user pointer to
  // FinalStep.
  chain.Add(FinalStep, nullptr, user);
  chain.last->final = true;
  chain.last->subject = subject;
  chain.last->completion = completion;
  // This post must stay the last action: from here on the worker may run and free the steps, so
  // neither first nor last may be touched again.
  IOWorker_Post(chain.storage, &chain.first->packet);
}

// ---- Source steps --------------------------------------------------------------------------

typedef void (*SourceEntry)(void *source, StorageOperation *operation);

// Hands the operation to one entry of the source's table. The entry takes it over and must
// complete it once, now or later, since the chain moves on only through Storage_CompleteOperation.
// Without a source or entry the step fails with 501.
void CallSource(Storage *storage, StorageOperation *operation, SourceEntry StorageSource::*entry) {
  const StorageSource *table = storage->source_interface;
  if (table == nullptr || table->*entry == nullptr) {
    Storage_CompleteOperation(operation, 501, 0);
    return;
  }
  (table->*entry)(storage->source_object, operation);
}

// The source finds its work in the operation: for reads and writes, data is the request and
// argument the one segment to transfer.
void StepRead(Storage *storage, StorageOperation *operation) { CallSource(storage, operation, &StorageSource::Read); }
void StepWrite(Storage *storage, StorageOperation *operation) { CallSource(storage, operation, &StorageSource::Write); }
void StepErasePiece(Storage *storage, StorageOperation *operation) {
  CallSource(storage, operation, &StorageSource::ErasePiece);
}
void StepEraseFile(Storage *storage, StorageOperation *operation) {
  CallSource(storage, operation, &StorageSource::EraseFile);
}
void StepCompleteFile(Storage *storage, StorageOperation *operation) {
  CallSource(storage, operation, &StorageSource::CompleteFile);
}

// ---- Conversion steps ----------------------------------------------------------------------

StorageRequest *RequestOf(StorageOperation *operation) { return static_cast<StorageRequest *>(operation->data); }

// Compares the name inside the table, not the name used in a configuration: a storage configured
// as "filepiece" has a table called "StorageFilePiece".
bool IsPieceSource(const StorageSource *table) {
  return table != nullptr && table->name != nullptr &&
         (std::strcmp(table->name, "StorageFilePiece") == 0 || std::strcmp(table->name, "StorageHTTPPiece") == 0);
}

void StepCacheStore(Storage *, StorageOperation *operation) {
  StorageRequest *request = RequestOf(operation);
  OffsetCache *cache = static_cast<OffsetCache *>(operation->argument);
  // Segments that came from the cache are already in it and are passed over. The stamp written for
  // a new entry is what StepCacheVerified and KeepCheckedOther later use to find it, so this step
  // has to run before the digest step.
  for (StorageSegment *segment = request->first; segment != nullptr; segment = segment->next)
    if (!segment->cached && segment->length > 0 && request->buffer != nullptr)
      OffsetCache_StoreStamped(cache, segment->content_offset, request->buffer + segment->padded_position,
                               segment->length, &segment->cache_stamp);
  Storage_CompleteOperation(operation, 0, 0);
}

// What a passed digest check vouches for, for cache entries of a segment
// of the piece: its digest, index and the piece size (which place the
// segment's bytes within the piece).
int32_t MakeCheck(const HashInterface *hash, int32_t index, int32_t size, const uint8_t *digest,
                  uint8_t (&check)[OFFSETCACHE_CHECK_SIZE]) {
  // The unused tail stays zero, so equal checks are equal over the whole array. A 32-byte digest
  // fills bytes 0 to 31, the index 32 to 35 and the piece size 36 to 39, and the result is 40.
  // DigestSize must not exceed HASH_MAXSIZE; both callers test that first.
  std::memset(check, 0, sizeof(check));
  std::memcpy(check, digest, static_cast<size_t>(hash->DigestSize));
  std::memcpy(check + hash->DigestSize, &index, sizeof(index));
  std::memcpy(check + hash->DigestSize + sizeof(index), &size, sizeof(size));
  return hash->DigestSize + static_cast<int32_t>(sizeof(index) + sizeof(size));
}

// The check of the piece's listed digest; 0 when the piece has none.
int32_t PieceCheck(PieceList *pieces, int32_t index, uint8_t (&check)[OFFSETCACHE_CHECK_SIZE]) {
  const HashInterface *hash = PieceList_GetHashInterface(pieces);
  // MakeCheck copies DigestSize bytes without testing them, so a size outside 1 to HASH_MAXSIZE
  // has to be turned away here.
  if (hash == nullptr || hash->DigestSize <= 0 || hash->DigestSize > HASH_MAXSIZE) return 0;
  if (index < 0 || index >= PieceList_GetPieceTotal(pieces)) return 0;
  uint8_t digest[HASH_MAXSIZE] = {};
  if (!PieceList_GetDigest(pieces, index, digest, hash->DigestSize)) return 0;
  return MakeCheck(hash, index, PieceList_GetPieceSize(pieces), digest, check);
}
static_assert(HASH_MAXSIZE + 2 * sizeof(int32_t) <= OFFSETCACHE_CHECK_SIZE, "a piece check fits a cache entry");

// After the digest check passed: the entries this read stored, or copied
// from unchecked, hold checked bytes. A failed check never gets here, so
// its bytes stay unverified.
void StepCacheVerified(Storage *, StorageOperation *operation) {
  StorageRequest *request = RequestOf(operation);
  OffsetCache *cache = static_cast<OffsetCache *>(operation->argument);
  // The metafile is not tested for null: this step runs behind a digest step, which fails without
  // a metafile, and RunStep then skips this one.
  PieceList *pieces = MetaFile_GetPieceList(StorageRequest_GetMetaFile(request));
  uint8_t check[OFFSETCACHE_CHECK_SIZE];
  for (StorageSegment *segment = request->first; segment != nullptr; segment = segment->next) {
    // A zero stamp means there is nothing to mark: the segment was empty, was not stored, or was a
    // hit that already counted as verified.
    if (segment->cache_stamp == 0) continue;
    int32_t size = PieceCheck(pieces, segment->piece_index, check);
    if (size > 0) OffsetCache_MarkVerified(cache, segment->content_offset, segment->cache_stamp, check, size);
  }
  Storage_CompleteOperation(operation, 0, 0);
}

// Settles which encodings the bytes just read have, before the conversion steps look at the
// request. The storage's configured flags apply unless the bytes carry a header of their own. It
// must therefore follow the reads and precede the conversions.
void StepFlags(Storage *storage, StorageOperation *operation) {
  StorageRequest *request = RequestOf(operation);
  int32_t flags = storage->flags;
  // VCDIFF remains set only when the storage is configured for it and this request allows a delta.
  if (!StorageRequest_AllowsDelta(request) || (flags & STORAGE_FLAG_VCDIFF) == 0) flags &= ~STORAGE_FLAG_VCDIFF;
  int32_t error = 0;
  // The source type is tested first, so bytes of a whole-file source are not parsed for a header
  // even if their start happens to look like one.
  bool header = IsPieceSource(storage->source_interface) && StorageRequest_ParseHeader(request, &error);
  if (error != 0) {
    Storage_CompleteOperation(operation, error, 0);
    return;
  }
  if (!header) StorageRequest_SetFlags(request, flags);
  Storage_CompleteOperation(operation, 0, 0);
}

void OpenPromptEvent(void *context, void *data);

} // namespace

// The decrypt step of a chain. It may run several times for one operation: after each answered
// prompt the same packet is posted again, and a password that still does not fit opens the next
// prompt.
void Storage_RequestPassword(Storage *storage, StorageOperation *operation) {
  StorageRequest *request = RequestOf(operation);
  std::string password;
  {
    // OnPromptResponse may store a new password from the main thread at any time, so the worker
    // decrypts with its own copy and does not hold the lock while doing so.
    std::lock_guard<std::mutex> guard(storage->data.password_lock);
    password = storage->data.password;
  }
  int32_t result = StorageRequest_Decrypt(request, 256, password.data(), static_cast<int32_t>(password.size()));
  if (result == STORAGEREQUEST_DECRYPT_OK) {
    Storage_CompleteOperation(operation, 0, 0);
    return;
  }
  // Only a password that does not fit leads to a prompt. For other failures a new password would
  // not help, so they end the step with the decrypt result as the extended code.
  if (result != STORAGEREQUEST_DECRYPT_PASSWORD) {
    Storage_CompleteOperation(operation, WEBGET_ERROR_STORAGE, result);
    return;
  }
  if (IsStopped(storage)) {
    Storage_CompleteOperation(operation, WEBGET_ERROR_STORAGE, STORAGE_ERROR_STOPPED);
    return;
  }
  // The prompt waits on the main thread, where the broker runs; the operation stays open.
  StoragePrompt *prompt = KVT_CLASS_CREATE(StoragePrompt, STORAGEPROMPT_CLASS_ID, nullptr);
  // The instance id is the address of the answer: the observer is registered under it and the
  // challenge is sent with it, so it must exist before the opening event runs.
  Class_AssignInstanceId(prompt);
  Class_TrackInstance(prompt);
  prompt->storage = Storage_AddRef(storage); // the prompt may outlive its operation
  prompt->operation = operation;
  String_Copy(prompt->tried, password.c_str(), sizeof(prompt->tried));
  // Posted under the lock: a stop that takes the prompt then queues its free
  // after the opening, never before it.
  std::lock_guard<std::mutex> guard(storage->data.prompt_lock);
  storage->data.prompts.push_back(prompt);
  EventQueue_Post(nullptr, prompt, nullptr, 0, OpenPromptEvent, kModule, __LINE__);
}

namespace {

void StepInflate(Storage *, StorageOperation *operation) {
  int32_t result = StorageRequest_Inflate(RequestOf(operation));
  if (result != 0) Storage_CompleteOperation(operation, WEBGET_ERROR_COMPRESSION, result);
  else Storage_CompleteOperation(operation, 0, 0);
}

// Runs on the thread that flushes the storage's queue and asks the registered callback for the
// bytes a delta builds on. The callback takes over the operation and has to complete it; until
// then the chain rests. With no callback set the step fails with 501.
void DeltaSourceEvent(void *context, void *data) {
  Storage *storage = static_cast<Storage *>(context);
  StorageOperation *operation = nullptr;
  // The event's data holds the operation's address, not the operation, so a pointer is copied out.
  std::memcpy(&operation, data, sizeof(operation));
  void *user = nullptr;
  void *function = nullptr;
  if (!Callback_Get(&storage->delta_source, &user, &function)) {
    Storage_CompleteOperation(operation, 501, 0);
    return;
  }
  reinterpret_cast<StorageDeltaSourceFunction>(function)(storage, user, operation);
}

void StepDeltaFetch(Storage *storage, StorageOperation *operation) {
  // Whether the bytes are a delta is known only now, after StepFlags, whereas the step was added
  // before anything was read. A request without a delta passes straight through.
  if (!StorageRequest_HasFlag(RequestOf(operation), STORAGEREQUEST_DELTA)) {
    Storage_CompleteOperation(operation, 0, 0);
    return;
  }
  EventQueue_Post(storage->event_queue, storage, &operation, sizeof(operation), DeltaSourceEvent, kModule,
                  __LINE__);
}

void StepDeltaApply(Storage *, StorageOperation *operation) {
  if (!StorageRequest_ApplyDelta(RequestOf(operation))) Storage_CompleteOperation(operation, WEBGET_ERROR_VCDIFF, 0);
  else Storage_CompleteOperation(operation, 0, 0);
}

void CompleteCheck(StorageOperation *operation, bool ok) {
  if (ok) Storage_CompleteOperation(operation, 0, 0);
  else Storage_CompleteOperation(operation, WEBGET_ERROR_STORAGE, STORAGE_ERROR_FORM);
}

void StepAddPadding(Storage *, StorageOperation *operation) {
  CompleteCheck(operation, StorageRequest_AddPadding(RequestOf(operation)));
}
void StepRemovePadding(Storage *, StorageOperation *operation) {
  CompleteCheck(operation, StorageRequest_RemovePadding(RequestOf(operation)));
}
void StepCheckCompressed(Storage *, StorageOperation *operation) {
  CompleteCheck(operation, StorageRequest_CheckCompressed(RequestOf(operation)));
}
void StepCheckEncrypted(Storage *, StorageOperation *operation) {
  CompleteCheck(operation, StorageRequest_CheckEncrypted(RequestOf(operation)));
}

bool VerifyDigests(Storage *storage, StorageRequest *request, OffsetCache *cache);

bool VerifyLentDigests(Storage *storage, StorageRequest *request);

void StepLentDigests(Storage *storage, StorageOperation *operation) {
  if (VerifyLentDigests(storage, RequestOf(operation))) Storage_CompleteOperation(operation, 0, 0);
  else Storage_CompleteOperation(operation, WEBGET_ERROR_HASH_FAILURE, 0);
}

void StepDigests(Storage *storage, StorageOperation *operation) {
  if (VerifyDigests(storage, RequestOf(operation), static_cast<OffsetCache *>(operation->argument)))
    Storage_CompleteOperation(operation, 0, 0);
  else Storage_CompleteOperation(operation, WEBGET_ERROR_HASH_FAILURE, 0);
}

// Adds the steps that bring a request to the form named by target, undoing the outermost layer
// first: decrypt, inflate, apply the delta, then fix the padding. Nothing here compresses or
// encrypts. With target PAD|GZIP, as for a write to such a storage, the chain gets decrypt, add
// padding and a check that the data is compressed; a failed check ends with STORAGE_ERROR_FORM.
void AddConversions(Chain &chain, Storage *storage, StorageRequest *request, int32_t target) {
  if ((target & STORAGE_FLAG_AES256) == 0) chain.Add(Storage_RequestPassword, request);
  if ((target & STORAGE_FLAG_GZIP) == 0) chain.Add(StepInflate, request);
  StorageRequest *child = StorageRequest_GetChild(request);
  // A write passes the storage's flags as target, so the first two tests cannot both hold and no
  // delta steps are added. A read of a VCDIFF storage gets them when the request has a child.
  if ((target & STORAGE_FLAG_VCDIFF) == 0 && (storage->flags & STORAGE_FLAG_VCDIFF) != 0 && child != nullptr) {
    chain.Add(StepDeltaFetch, request);
    // The child is brought to plain form, with target 0, between fetching and applying, because
    // the delta needs its decoded, unpadded bytes. The recursion ends at a request that has no
    // child of its own.
    AddConversions(chain, storage, child, 0);
    chain.Add(StepDeltaApply, request);
  }
  chain.Add((target & STORAGE_FLAG_PAD) != 0 ? StepAddPadding : StepRemovePadding, request);
  if ((target & STORAGE_FLAG_GZIP) != 0) chain.Add(StepCheckCompressed, request);
  if ((target & STORAGE_FLAG_AES256) != 0) chain.Add(StepCheckEncrypted, request);
}

// ---- Password prompts ---------------------------------------------------------------------

bool OnPromptResponse(void *user, const char *, const char *, const char *sender, Dictionary *info);

// Decides between an answer and a stop that arrive together: the list is changed under the lock,
// so just one side finds the prompt in it. That side alone may go on with the prompt's operation.
bool TakePrompt(Storage *storage, StoragePrompt *prompt) {
  std::lock_guard<std::mutex> guard(storage->data.prompt_lock);
  auto found = std::find(storage->data.prompts.begin(), storage->data.prompts.end(), prompt);
  if (found == storage->data.prompts.end()) return false;
  storage->data.prompts.erase(found);
  return true;
}

// On the main thread, where the prompt's observer lives.
void FreePrompt(StoragePrompt *prompt) {
  // The observer goes first, so that no response can reach the prompt once its memory is freed.
  NotificationCenter_RemoveInstanceObserver("Challenge", "Response", prompt->header.InstanceId, prompt,
                                            OnPromptResponse);
  Class_UntrackInstance(prompt);
  Storage_Release(&prompt->storage);
  KVT_FREE(prompt);
}

void FreePromptEvent(void *context, void *) { FreePrompt(static_cast<StoragePrompt *>(context)); }

bool OnPromptResponse(void *user, const char *, const char *, const char *sender, Dictionary *info) {
  StoragePrompt *prompt = static_cast<StoragePrompt *>(user);
  (void)sender;
  // FreePrompt gives back the prompt's reference, but the storage is still needed below to store
  // the password and post the operation, so this function takes its own.
  Storage *storage = Storage_AddRef(prompt->storage);
  bool mine = TakePrompt(storage, prompt);
  // Read before FreePrompt frees the prompt. When the prompt was taken by a stop, the operation
  // may already be gone, so the pointer must not be followed unless mine is true.
  StorageOperation *operation = prompt->operation;
  // A stop that took the prompt first completed its operation and frees it later.
  if (mine) FreePrompt(prompt);
  if (!mine) {
    Storage_Release(&storage);
    return true;
  }
  bool cancel = false;
  const char *password = nullptr;
  // A response without info, or without a password in it, counts as an empty password and not as a
  // cancel. The decrypt then runs with "" and, if that does not fit, asks again.
  if (info != nullptr) {
    Dictionary_GetBoolean(info, "cancel", &cancel);
    Dictionary_GetString(info, "password", &password);
  }
  if (cancel) {
    Storage_CompleteOperation(operation, WEBGET_ERROR_STORAGE, STORAGE_ERROR_CANCELLED);
  } else {
    // The password is kept in the storage and not just used for this operation, so later requests
    // decrypt with it without a prompt.
    Storage_SetPassword(storage, password != nullptr ? password : "");
    IOWorker_Post(storage, &operation->packet); // the same decrypt step again
  }
  Storage_Release(&storage);
  return true;
}

void OpenPromptEvent(void *context, void *) {
  StoragePrompt *prompt = static_cast<StoragePrompt *>(context);
  // The observer is registered before the challenge is requested, so an answer that comes back at
  // once is not missed.
  NotificationCenter_AddInstanceObserver("Challenge", "Response", prompt->header.InstanceId, prompt,
                                         OnPromptResponse);
  Dictionary *request = Dictionary_Create();
  Dictionary_AddString(request, "filter", kChallengeFilterStorage, nullptr);
  Dictionary_AddString(request, "host", Storage_GetConnection(prompt->storage), nullptr);
  Dictionary_AddString(request, "password", prompt->tried, nullptr);
  Challenge_Request(request, prompt->header.InstanceId);
  Dictionary_Release(&request);
}

// ---- Names -------------------------------------------------------------------------------

bool PlaceholderIs(const std::string &name, const char *want) { return String_EqualsIgnoreCase(name.c_str(), want); }

} // namespace

// ---- Life cycle ----------------------------------------------------------------------------

Storage *Storage_Create() {
  Storage *storage = KVT_CLASS_CREATE(Storage, STORAGE_CLASS_ID, Delete);
  // The class allocation does not construct C++ members, so the strings, locks and lists of
  // StorageData are built in place here; Delete destroys them the same way.
  new (&storage->data) StorageData();
  Class_AssignInstanceId(storage);
  storage->info.object = storage;
  storage->info.class_name = "Storage";
  storage->info.log_level = -1;
  storage->meter = MeterRW_Create();
  // Starts at the creation time, so that a storage which has not transferred anything yet does not
  // look idle since time zero.
  storage->data.last_activity = StorageClock_Now();
  return storage;
}

Storage *Storage_AddRef(Storage *storage) {
  CHECK_STORAGE(storage);
  return static_cast<Storage *>(Class_AddRef(storage));
}

bool Storage_Release(Storage **storage) { return KVT_RELEASE_CLASS(storage, STORAGE_CLASS_ID); }

bool Storage_SetLogCallback(Storage *storage, void *user, StorageLogFunction function) {
  CHECK_STORAGE(storage);
  storage->log_user = user;
  storage->log_function = function;
  return true;
}

void Storage_Assign(Storage **slot, Storage *storage) {
  KVT_CHECK_POINTER(slot);
  // The new reference is taken before the old one is given back. When the slot already holds this
  // storage with a single reference, the count goes 1, 2, 1 instead of reaching 0 and freeing the
  // object that is being stored.
  if (storage != nullptr) Storage_AddRef(storage);
  if (*slot != nullptr) Storage_Release(slot);
  *slot = storage;
}

// The storage keeps its own reference: a password prompt keeps the storage,
// and frees it on the main thread, possibly after the owner thread ended and
// let go of its queue.
bool Storage_SetEventQueue(Storage *storage, EventQueue *queue) {
  CHECK_STORAGE(storage);
  // Completions and delta requests are posted to this queue, so it has to be set before the first
  // operation starts.
  EventQueue_Assign(&storage->event_queue, queue);
  return true;
}

EventQueue *Storage_GetEventQueue(Storage *storage) {
  CHECK_STORAGE(storage);
  return storage->event_queue;
}

bool Storage_SetDeltaSourceCallback(Storage *storage, void *user, StorageDeltaSourceFunction function) {
  CHECK_STORAGE(storage);
  return Callback_Set(&storage->delta_source, false, user, reinterpret_cast<void *>(function));
}

// Reads the type and the encoding flags, creates the source for the type and leaves the remaining
// settings to the source's own Configure, whose result is returned. Flags and source are replaced
// before that call and are not put back when it fails.
bool Storage_Configure(Storage *storage, Dictionary *app_config, Dictionary *dict, int32_t *hints) {
  CHECK_STORAGE(storage);
  KVT_CHECK_POINTER(dict);
  const char *type_text = nullptr;
  if (!Dictionary_GetString(dict, "type", &type_text) || type_text == nullptr) {
    Log(storage, "Configuration dictionary missing %s", "type");
    return false;
  }
  char type[STORAGE_TYPE_SIZE];
  String_Copy(type, type_text, sizeof(type));
  int32_t flags = 0;
  int32_t kind = 0;
  // Without a "flags" entry the flags stay 0. A number is taken as the bit mask itself, a string
  // as a list of names separated by commas.
  if (Dictionary_GetKind(dict, "flags", &kind)) {
    if (kind == DICTIONARY_KIND_INT64) {
      int64_t value = 0;
      Dictionary_GetInt64(dict, "flags", &value);
      flags = static_cast<int32_t>(value);
    } else if (kind == DICTIONARY_KIND_FLOAT64) {
      double value = 0;
      Dictionary_GetFloat64(dict, "flags", &value);
      flags = static_cast<int32_t>(value);
    } else if (kind == DICTIONARY_KIND_STRING) {
      const char *text = nullptr;
      Dictionary_GetString(dict, "flags", &text);
      std::string names = text != nullptr ? text : "";
      size_t start = 0;
      // For "pad, gzip" the first pass takes characters 0 to 2; the next starts at 4, takes "
      // gzip" up to the end at 9 and trims it; start becomes 10 and the loop ends. The <= lets an
      // empty text or a trailing comma give one empty field, which matches nothing. Unknown names
      // are skipped without an error.
      while (start <= names.size()) {
        size_t comma = names.find(',', start);
        if (comma == std::string::npos) comma = names.size();
        std::string field = names.substr(start, comma - start);
        size_t first = field.find_first_not_of(" \t");
        size_t last = field.find_last_not_of(" \t");
        field = first == std::string::npos ? "" : field.substr(first, last - first + 1);
        if (String_EqualsIgnoreCase(field.c_str(), "pad")) flags |= STORAGE_FLAG_PAD;
        else if (String_EqualsIgnoreCase(field.c_str(), "gzip")) flags |= STORAGE_FLAG_GZIP;
        else if (String_EqualsIgnoreCase(field.c_str(), "vcdiff")) flags |= STORAGE_FLAG_VCDIFF;
        else if (String_EqualsIgnoreCase(field.c_str(), "aes256")) flags |= STORAGE_FLAG_AES256;
        start = comma + 1;
      }
    } else {
      Log(storage, "Configuration dictionary invalid flag type (%d)", kind);
      return false;
    }
  }
  // For these two types the configured flags are overridden: they work on padded pieces with no
  // compression, encryption or delta.
  if (String_EqualsIgnoreCase(type, "file") || String_EqualsIgnoreCase(type, "http")) flags = STORAGE_FLAG_PAD;
  storage->flags = flags;
  for (char *c = type; *c != '\0'; ++c)
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c + 32);
  Storage_SetSource(storage, Storage_FindSource(type));
  if (storage->source_interface == nullptr) {
    Log(storage, "No source for storage type %s", type);
    return false;
  }
  // Callers that do not care about the hints may pass null; the source still gets a valid address
  // to write to.
  int32_t ignored = 0;
  return storage->source_interface->Configure(storage->source_object, storage, app_config, dict,
                                              hints != nullptr ? hints : &ignored);
}

bool Storage_SetSource(Storage *storage, const StorageSource *table) {
  CHECK_STORAGE(storage);
  // Setting the same table again keeps the existing source object with its state, so configuring a
  // storage twice with one type reuses the object instead of making a new one.
  if (table == storage->source_interface) return true;
  if (storage->source_interface != nullptr && storage->source_object != nullptr)
    storage->source_interface->Release(&storage->source_object);
  storage->source_object = nullptr;
  storage->source_interface = table;
  if (table == nullptr) return true;
  // Every entry but SetPaused is required.
  KVT_CHECK_POINTER(table->name);
  KVT_CHECK_POINTER(table->Create);
  KVT_CHECK_POINTER(table->AddRef);
  KVT_CHECK_POINTER(table->Release);
  KVT_CHECK_POINTER(table->SetLogCallback);
  KVT_CHECK_POINTER(table->Configure);
  KVT_CHECK_POINTER(table->Stop);
  KVT_CHECK_POINTER(table->GetStatus);
  KVT_CHECK_POINTER(table->Process);
  KVT_CHECK_POINTER(table->Exists);
  KVT_CHECK_POINTER(table->Read);
  KVT_CHECK_POINTER(table->Write);
  KVT_CHECK_POINTER(table->ErasePiece);
  KVT_CHECK_POINTER(table->EraseFile);
  KVT_CHECK_POINTER(table->CompleteFile);
  storage->source_object = table->Create();
  // The source logs through the storage as a bare pointer and holds no reference for it, which is
  // why Delete drops the source before anything else.
  table->SetLogCallback(storage->source_object, storage, SourceLog);
  return true;
}

const StorageSource *Storage_FindSource(const char *type) {
  KVT_CHECK_POINTER(type);
  for (const SourceType &known : kSourceTypes)
    if (String_EqualsIgnoreCase(type, known.type)) return known.table;
  return kSourceTypes[3].table; // every other name: one HTTP object per piece
}

const char *Storage_TypeName(const StorageSource *table) {
  if (table == nullptr) return "none";
  for (const SourceType &known : kSourceTypes)
    if (known.table == table) return known.name;
  return "unknown";
}

bool Storage_HasSource(Storage *storage) {
  CHECK_STORAGE(storage);
  return storage->source_interface != nullptr;
}

bool Storage_GetSourceTable(Storage *storage, const StorageSource **table) {
  CHECK_STORAGE(storage);
  KVT_CHECK_POINTER(table);
  *table = storage->source_interface;
  return *table != nullptr;
}

void *Storage_GetSourceObject(Storage *storage) {
  CHECK_STORAGE(storage);
  return storage->source_object;
}

bool Storage_Process(Storage *storage) {
  CHECK_STORAGE(storage);
  if (storage->source_interface != nullptr)
    storage->source_interface->Process(storage->source_object, storage);
  return true;
}

bool Storage_SetPaused(Storage *storage, bool run) {
  CHECK_STORAGE(storage);
  const StorageSource *table = storage->source_interface;
  // SetPaused is the one optional entry of a table. A source without it, or a stopped storage,
  // ignores the call, and the result is true all the same.
  if (!IsStopped(storage) && table != nullptr && table->SetPaused != nullptr)
    table->SetPaused(storage->source_object, storage, run);
  return true;
}

bool Storage_Stop(Storage *storage) {
  CHECK_STORAGE(storage);
  int32_t expected = 0;
  // The exchange lets only the first caller continue; repeated or simultaneous calls return true
  // at once. From here on RunStep fails the steps of running chains with STORAGE_ERROR_STOPPED,
  // except the final ones.
  if (!__atomic_compare_exchange_n(&storage->stopped, &expected, 1, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return true;
  if (storage->source_interface != nullptr) storage->source_interface->Stop(storage->source_object, storage);
  std::list<StoragePrompt *> prompts;
  {
    std::lock_guard<std::mutex> guard(storage->data.prompt_lock);
    // Once the list is emptied under the lock, TakePrompt fails for these prompts, so an answer
    // that arrives later cannot complete the same operation a second time.
    prompts.swap(storage->data.prompts);
  }
  // The prompts' observers live on the main thread: they are freed there,
  // after any answer or opening already queued for them.
  for (StoragePrompt *prompt : prompts) {
    // Read before the free event is posted, because the main thread may free the prompt as soon as
    // the event is queued.
    StorageOperation *operation = prompt->operation;
    EventQueue_Post(nullptr, prompt, nullptr, 0, FreePromptEvent, kModule, __LINE__);
    Storage_CompleteOperation(operation, WEBGET_ERROR_STORAGE, STORAGE_ERROR_STOPPED);
  }
  return true;
}

// Drops the source, the password and the events queued for this storage. The connection, the flags
// and the stop mark stay as they are.
bool Storage_Reset(Storage *storage) {
  CHECK_STORAGE(storage);
  Storage_SetSource(storage, nullptr);
  Storage_SetPassword(storage, "");
  EventQueue_Cancel(storage->event_queue, storage);
  return true;
}

// ---- Accessors -----------------------------------------------------------------------------

const char *Storage_GetConnection(Storage *storage) {
  CHECK_STORAGE(storage);
  // Points into the storage's own string, so it is valid only until the next Storage_SetConnection
  // or the end of the storage. No lock is taken.
  return storage->data.connection.c_str();
}

bool Storage_SetConnection(Storage *storage, const char *text) {
  CHECK_STORAGE(storage);
  KVT_CHECK_POINTER(text);
  storage->data.connection.assign(text, std::min<size_t>(std::strlen(text), STORAGE_CONNECTION_SIZE - 1));
  return true;
}

bool Storage_GetPassword(Storage *storage, char *buffer, int32_t size) {
  CHECK_STORAGE(storage);
  KVT_CHECK_POINTER(buffer);
  std::lock_guard<std::mutex> guard(storage->data.password_lock);
  // The buffer needs room for the terminator: a password of 10 characters takes a size of at least
  // 11. A buffer that is too small gives false and no shortened password.
  if (storage->data.password.size() >= static_cast<size_t>(size)) return false;
  String_Copy(buffer, storage->data.password.c_str(), size);
  return true;
}

bool Storage_SetPassword(Storage *storage, const char *text) {
  CHECK_STORAGE(storage);
  KVT_CHECK_POINTER(text);
  std::lock_guard<std::mutex> guard(storage->data.password_lock);
  // Cut so that the text and its terminator fit STORAGE_PASSWORD_SIZE; the tried field of a prompt
  // can then hold it whole.
  storage->data.password.assign(text, std::min<size_t>(std::strlen(text), STORAGE_PASSWORD_SIZE - 1));
  return true;
}

int32_t Storage_GetFlags(Storage *storage) {
  CHECK_STORAGE(storage);
  return storage->flags;
}

bool Storage_SetFlags(Storage *storage, int32_t flags) {
  CHECK_STORAGE(storage);
  storage->flags = flags;
  return true;
}

int32_t Storage_GetErrorCount(Storage *storage) {
  CHECK_STORAGE(storage);
  return __atomic_load_n(&storage->error_count, __ATOMIC_ACQUIRE);
}

bool Storage_DecrementErrorCount(Storage *storage) {
  CHECK_STORAGE(storage);
  __atomic_sub_fetch(&storage->error_count, 1, __ATOMIC_ACQ_REL);
  return true;
}

int32_t Storage_GetPendingRequests(Storage *storage) {
  CHECK_STORAGE(storage);
  return __atomic_load_n(&storage->pending_requests, __ATOMIC_ACQUIRE);
}

double Storage_GetLastActivity(Storage *storage) {
  CHECK_STORAGE(storage);
  // password_lock guards last_activity as well, since the time is written from whichever thread
  // completes a step.
  std::lock_guard<std::mutex> guard(storage->data.password_lock);
  return storage->data.last_activity;
}

bool Storage_SetLastActivity(Storage *storage, double time) {
  CHECK_STORAGE(storage);
  std::lock_guard<std::mutex> guard(storage->data.password_lock);
  storage->data.last_activity = time;
  return true;
}

MeterRW *Storage_GetMeter(Storage *storage) {
  CHECK_STORAGE(storage);
  return storage->meter;
}

int32_t Storage_GetPromptCount(Storage *storage) {
  CHECK_STORAGE(storage);
  std::lock_guard<std::mutex> guard(storage->data.prompt_lock);
  return static_cast<int32_t>(storage->data.prompts.size());
}

// ---- Operations ----------------------------------------------------------------------------

bool Storage_Read(Storage *storage, StorageRequest *request, OffsetCache *cache, void *user,
                  StorageCompletion completion) {
  // Walks the segments on the caller's thread: cache hits are copied into the buffer at once, and
  // each remaining segment gets a read step. The conversions and the digest check follow even when
  // all segments were hits. The chain takes no reference on the request or the cache, so both must
  // live until the completion.
  CHECK_STORAGE(storage);
  KVT_CHECK_POINTER(request);
  StorageRequest_SetStorage(request, storage);
  // The request may have been used before. Its data length must restart at 0, because hits and
  // sources add to it and VerifyDigests compares each piece's end with the sum.
  StorageRequest_RewindBuffer(request);
  StorageRequest_SetDataLength(request, 0);
  MetaFile *metafile = StorageRequest_GetMetaFile(request);
  PieceList *pieces = metafile != nullptr ? MetaFile_GetPieceList(metafile) : nullptr;
  bool padded = pieces != nullptr && PieceList_GetHashPadding(pieces);
  uint8_t check[OFFSETCACHE_CHECK_SIZE];
  Chain chain = OpenChain(storage);
  for (StorageSegment *segment = request->first; segment != nullptr; segment = segment->next) {
    // The pads count as read but no source fills them: clear what the
    // buffer's last piece left there.
    if (segment->padding > 0 && request->buffer != nullptr &&
        int64_t{segment->padded_position} + segment->length + segment->padding <= request->buffer_size)
      std::memset(request->buffer + segment->padded_position + segment->length, 0,
                  static_cast<size_t>(segment->padding));
    segment->cache_verified = false;
    segment->cache_stamp = 0;
    int32_t check_size = cache != nullptr && pieces != nullptr ? PieceCheck(pieces, segment->piece_index, check) : 0;
    // An unchecked hit is named like a stored entry: this read's passed check
    // vouches for the very bytes it copied.
    uint64_t hit = 0;
    segment->cached = cache != nullptr && segment->length > 0 && request->buffer != nullptr &&
                      OffsetCache_LookupVerified(cache, segment->content_offset,
                                                 request->buffer + segment->padded_position, segment->length, check,
                                                 check_size, &segment->cache_verified, &hit);
    if (segment->cached && !segment->cache_verified) segment->cache_stamp = hit;
    if (segment->cached) {
      // A hit counts as many bytes as this storage's form of the segment has. With 1000 bytes and
      // 24 of padding that is 1024 for a storage with the PAD flag and 1000 without; the pad
      // itself was cleared above.
      int32_t bytes = segment->length + ((storage->flags & STORAGE_FLAG_PAD) != 0 ? segment->padding : 0);
      StorageRequest_AddDataLength(request, bytes);
    } else {
      chain.Add(StepRead, request, segment);
    }
  }
  if (cache != nullptr) chain.Add(StepCacheStore, request, cache);
  chain.Add(StepFlags, request);
  // The padding is kept or added only when the list hashes pieces with their pads, so the digest
  // step finds the bytes in the form the listed digests were made of.
  AddConversions(chain, storage, request, padded ? STORAGE_FLAG_PAD : 0);
  chain.Add(StepDigests, request, cache);
  if (cache != nullptr) chain.Add(StepCacheVerified, request, cache);
  CloseChain(chain, request, user, completion);
  return true;
}

bool Storage_CheckLent(Storage *storage, StorageRequest *request, OffsetCache *cache, void *user,
                       StorageCompletion completion) {
  // Checks bytes that a cache lent to the request, without reading, copying or converting them.
  // The segments must already carry their cached marks and stamps: the digest step uses the marks
  // to skip pieces, and the last step uses the stamps to mark the entries.
  CHECK_STORAGE(storage);
  KVT_CHECK_POINTER(request);
  KVT_CHECK_POINTER(cache);
  Chain chain = OpenChain(storage);
  chain.Add(StepLentDigests, request, cache);
  chain.Add(StepCacheVerified, request, cache);
  CloseChain(chain, request, user, completion);
  return true;
}

bool Storage_Write(Storage *storage, StorageRequest *request, void *user, StorageCompletion completion) {
  CHECK_STORAGE(storage);
  KVT_CHECK_POINTER(request);
  StorageRequest_SetStorage(request, storage);
  Chain chain = OpenChain(storage);
  // The conversions come before the write steps, so data that cannot be brought to the storage's
  // form fails first and RunStep skips the writes. The digests are not checked on this path.
  AddConversions(chain, storage, request, storage->flags);
  for (StorageSegment *segment = request->first; segment != nullptr; segment = segment->next)
    chain.Add(StepWrite, request, segment);
  CloseChain(chain, request, user, completion);
  return true;
}

bool Storage_ErasePiece(Storage *storage, MetaFile *metafile, int32_t index, void *user,
                        StorageCompletion completion) {
  CHECK_STORAGE(storage);
  Chain chain = OpenChain(storage);
  // The piece index travels inside the pointer-sized argument; a source must cast it back and must
  // not follow it as an address.
  chain.Add(StepErasePiece, metafile, reinterpret_cast<void *>(static_cast<intptr_t>(index)));
  // There is no object to name for an erased piece, so the completion receives a null subject and
  // has to know the piece through its user pointer.
  CloseChain(chain, nullptr, user, completion);
  return true;
}

bool Storage_EraseFile(Storage *storage, FileList *list, FileEntry *entry, void *user,
                       StorageCompletion completion) {
  CHECK_STORAGE(storage);
  Chain chain = OpenChain(storage);
  // The list and the entry are passed as bare pointers and have to stay valid until the
  // completion, which gets the entry back as its subject.
  chain.Add(StepEraseFile, list, entry);
  CloseChain(chain, entry, user, completion);
  return true;
}

bool Storage_CompleteFile(Storage *storage, FileList *list, FileEntry *entry, void *user,
                          StorageCompletion completion) {
  CHECK_STORAGE(storage);
  Chain chain = OpenChain(storage);
  chain.Add(StepCompleteFile, list, entry);
  CloseChain(chain, entry, user, completion);
  return true;
}

// Ends one step and starts the next; any thread may call it, such as the main thread for a prompt.
// It must be called once for each run of a step that ends, and the operation is freed inside, so
// the caller may not touch it afterwards. A code of 0 leaves an error already stored in place.
bool Storage_CompleteOperation(StorageOperation *operation, int32_t code, int32_t code_ex) {
  KVT_CHECK_POINTER(operation);
  if (code != 0) {
    operation->code = code;
    operation->code_ex = code_ex;
  }
  Storage *storage = operation->storage;
  // Only successful steps count as activity. The opening step is left out, so merely queueing work
  // does not make the storage look busy.
  if (operation->code == 0 && !operation->opening) Storage_SetLastActivity(storage, StorageClock_Now());
  // Read before the operation is freed. The next step has its own storage reference, so its
  // storage is still valid for the post below.
  StorageOperation *next = operation->next;
  if (next != nullptr) {
    next->code = operation->code;
    next->code_ex = operation->code_ex;
  }
  operation->free(operation);
  // Posted and not called directly: the next step runs on the worker even when this one was
  // completed on another thread, and long chains do not nest on the stack.
  if (next != nullptr) IOWorker_Post(next->storage, &next->packet);
  return true;
}

namespace {

// A piece whose bytes are not the listed ones is still what its digest
// says it is. The entries this read stored of it are marked with the digest
// they have: a reader that expects exactly these bytes at this index (the
// delta's source, when the local read of a changed piece found the
// installed one) takes them without reading and hashing them again; any
// other reader finds them unverified.
void KeepCheckedOther(OffsetCache *cache, PieceList *pieces, const HashInterface *hash, StorageSegment *first,
                      StorageSegment *last, const uint8_t *digest) {
  if (hash->DigestSize <= 0 || hash->DigestSize > HASH_MAXSIZE) return;
  uint8_t check[OFFSETCACHE_CHECK_SIZE];
  int32_t size = MakeCheck(hash, last->piece_index, PieceList_GetPieceSize(pieces), digest, check);
  for (StorageSegment *segment = first; segment != nullptr; segment = segment->next) {
    // Segments taken from an already verified hit have no stamp and keep the mark they had.
    if (segment->cache_stamp != 0)
      OffsetCache_MarkVerified(cache, segment->content_offset, segment->cache_stamp, check, size);
    if (segment == last) break;
  }
}

// Each piece of the request, from its first segment to its last: its bytes
// with their pads when padded, and whether every segment with bytes came
// from cache bytes a check of this very piece passed (then it need not be
// hashed again). Stops at the first visit that returns false.
template <typename Visit> bool EachPiece(StorageRequest *request, bool padded, Visit visit) {
  // For a piece of two segments, 700 bytes and 300 bytes with 24 of padding, the visit gets a
  // length of 1024 when padded and 1000 otherwise.
  int64_t length = 0;
  bool checked_before = true;
  StorageSegment *first = request->first;
  for (StorageSegment *segment = request->first; segment != nullptr; segment = segment->next) {
    if (StorageRequest_IsFirstOfPiece(request, segment)) {
      first = segment;
      length = 0;
      checked_before = true;
    }
    length += segment->length + (padded ? segment->padding : 0);
    // An empty segment holds no bytes to vouch for.
    if (segment->length > 0 && !(segment->cached && segment->cache_verified)) checked_before = false;
    // A piece without any bytes is reported as not checked, so its digest is still computed and
    // compared instead of being passed over.
    if (StorageRequest_IsLastOfPiece(request, segment) && !visit(first, segment, length, checked_before && length > 0))
      return false;
  }
  return true;
}

// Checks each piece of the request against its listed digest.
bool VerifyDigests(Storage *storage, StorageRequest *request, OffsetCache *cache) {
  MetaFile *metafile = StorageRequest_GetMetaFile(request);
  // Bytes that cannot be compared with a list count as failed, not as passed.
  if (metafile == nullptr || request->buffer == nullptr) return false;
  PieceList *pieces = MetaFile_GetPieceList(metafile);
  const HashInterface *hash = PieceList_GetHashInterface(pieces);
  if (hash == nullptr) return false;
  // Taken from the request, because the padding step before this one decided which layout the
  // buffer now has.
  bool padded = StorageRequest_HasFlag(request, STORAGEREQUEST_PADDED);
  return EachPiece(request, padded, [&](StorageSegment *first, StorageSegment *last, int64_t length, bool checked) {
    // With two pieces of 1000 bytes and 24 of padding each, the second starts at 1024 in the
    // padded layout and at 1000 in the compact one.
    int64_t start = padded ? first->padded_position : first->compact_position;
    // Tested before hashing: past the data length the buffer holds leftovers, and a short read
    // should fail as such and not as a wrong digest. A piece that was checked before must pass
    // this test as well.
    if (start + length > StorageRequest_GetDataLength(request)) {
      Log(storage, "Not enough bytes to calculate digest (%d)", last->piece_index);
      return false;
    }
    if (last->piece_index >= PieceList_GetPieceTotal(pieces)) return false;
    if (checked) return true;
    uint8_t digest[HASH_MAXSIZE];
    if (!Hash_Compute(hash, request->buffer + start, static_cast<int32_t>(length), digest, sizeof(digest)))
      return false;
    if (PieceList_IsDigestEqual(pieces, last->piece_index, digest, hash->DigestSize)) return true;
    if (cache != nullptr) KeepCheckedOther(cache, pieces, hash, first, last, digest);
    return false;
  });
}

// Feeds the piece's segments from first to last to the hash: the lent run of
// each (one per segment with bytes, starting where the segment's compact
// bytes do), then the zeros of its pad when the list pads pieces for hashing.
bool HashLentPiece(Hash *hash, StorageSegment *first, StorageSegment *last, bool padded,
                   const VCDiffSourcePart *parts, int32_t count) {
  // Lent bytes contain no pads, so the zeros are fed from this block in portions. A pad of 10000
  // bytes takes 4096, 4096 and 1808.
  static const uint8_t kZeros[4096] = {};
  const VCDiffSourcePart *end = parts + count;
  int32_t consumed = 0;
  for (StorageSegment *segment = first; segment != nullptr; segment = segment->next) {
    if (segment->length > 0) {
      // The binary search needs the parts sorted by their start.
      const VCDiffSourcePart *run = std::lower_bound(
          parts, end, segment->compact_position,
          [](const VCDiffSourcePart &part, int64_t at) { return part.start < at; });
      // The run must match the segment exactly in start and length. A missing run, or one that
      // spans two segments, fails the piece.
      if (run == end || run->start != segment->compact_position || run->length != segment->length) return false;
      if (!Hash_Update(hash, run->bytes, segment->length, &consumed)) return false;
    }
    for (int32_t left = padded ? segment->padding : 0; left > 0;) {
      int32_t take = std::min<int32_t>(left, static_cast<int32_t>(sizeof(kZeros)));
      if (!Hash_Update(hash, kZeros, take, &consumed)) return false;
      left -= take;
    }
    if (segment == last) return true;
  }
  // Reached only when last does not follow first in the list; the piece then counts as failed.
  return false;
}

// VerifyDigests for a request whose bytes a cache lent it.
bool VerifyLentDigests(Storage *storage, StorageRequest *request) {
  MetaFile *metafile = StorageRequest_GetMetaFile(request);
  int32_t count = 0;
  const VCDiffSourcePart *parts = StorageRequest_GetLent(request, &count);
  if (metafile == nullptr || parts == nullptr) return false;
  PieceList *pieces = MetaFile_GetPieceList(metafile);
  const HashInterface *interface = PieceList_GetHashInterface(pieces);
  if (interface == nullptr) return false;
  // No padding step ran for lent bytes, so the list's own rule decides whether pads are hashed,
  // not a flag of the request.
  bool padded = PieceList_GetHashPadding(pieces);
  Hash *hash = Hash_Create();
  Hash_SetInterface(hash, interface);
  bool ok = EachPiece(request, padded, [&](StorageSegment *first, StorageSegment *last, int64_t, bool checked) {
    if (last->piece_index >= PieceList_GetPieceTotal(pieces)) return false;
    if (checked) return true;
    uint8_t digest[HASH_MAXSIZE];
    // One Hash object serves all pieces, so it is reset before each. The && chain stops at the
    // first failure, and the digest is compared only after Hash_Final filled it.
    bool equal = Hash_Reset(hash) && HashLentPiece(hash, first, last, padded, parts, count) &&
                 Hash_Final(hash, digest, sizeof(digest)) &&
                 PieceList_IsDigestEqual(pieces, last->piece_index, digest, interface->DigestSize);
    if (!equal) Log(storage, "Lent bytes fail their digest (%d)", last->piece_index);
    return equal;
  });
  // Reached for both results, since a return inside the visitor leaves only the visitor.
  Hash_Release(&hash);
  return ok;
}

} // namespace

bool Storage_VerifyDigests(Storage *storage, StorageOperation *operation) {
  CHECK_STORAGE(storage);
  // The operation's data must be a StorageRequest. Without a cache, a piece with other content
  // leaves no marks on cache entries.
  return VerifyDigests(storage, RequestOf(operation), nullptr);
}

int32_t Storage_GetPieceCheck(PieceList *pieces, int32_t index, uint8_t *check) {
  KVT_CHECK_POINTER(pieces);
  KVT_CHECK_POINTER(check);
  // The cast treats check as a full array, so the caller must provide OFFSETCACHE_CHECK_SIZE
  // bytes, of which MakeCheck clears all. When the result is 0 the buffer is left untouched.
  return PieceCheck(pieces, index, *reinterpret_cast<uint8_t(*)[OFFSETCACHE_CHECK_SIZE]>(check));
}

namespace {

bool ExpandName(const char *format, MetaFile *metafile, int32_t index, const char *source_id,
                bool encode, char *out, int32_t size) {
  std::string text = format; // the template may sit in the output buffer
  std::string result;
  size_t position = 0;
  // Copies the text up to each brace and puts the value in its place. "a/{TargetIndex}.bin" with
  // index 7 copies "a/", finds the name between positions 2 and 14, adds "7" and goes on at 15,
  // which gives "a/7.bin".
  while (position < text.size()) {
    size_t open = text.find('{', position);
    size_t close = open == std::string::npos ? std::string::npos : text.find('}', open + 1);
    // An opening brace without a closing one ends the search, and the rest of the text is copied
    // as it is.
    if (close == std::string::npos) {
      result.append(text, position, std::string::npos);
      break;
    }
    result.append(text, position, open - position);
    std::string name = text.substr(open + 1, close - open - 1);
    std::string value;
    bool known = true;
    // A known name whose value is not available, such as this one with a null source_id, falls
    // through to the unknown case and stays in the text with its braces.
    if (PlaceholderIs(name, "SourceInfoHash") && source_id != nullptr) {
      value = source_id;
    } else if (PlaceholderIs(name, "TargetInfoHash") && metafile != nullptr) {
      char id[METAFILE_ID_SIZE] = "";
      MetaFile_GetId(metafile, id, sizeof(id));
      value = id;
    } else if (PlaceholderIs(name, "TargetDigest") && metafile != nullptr) {
      PieceList *pieces = MetaFile_GetPieceList(metafile);
      char hex[2 * PIECELIST_MAX_DIGEST + 1];
      // An index outside the list fails the whole expansion instead of giving a name without a
      // digest.
      if (index < 0 || index >= PieceList_GetPieceTotal(pieces)) return false;
      PieceList_GetDigestHex(pieces, index, hex, sizeof(hex));
      value = hex;
    } else if (PlaceholderIs(name, "TargetIndex")) {
      value = std::to_string(index);
    } else {
      known = false;
    }
    if (known && encode) {
      // A value holding "/", "?" or "#" must not change which object is fetched.
      std::vector<char> encoded(value.size() * 3 + 1);
      if (!Url_QueryEncode(value.c_str(), encoded.data(), static_cast<int32_t>(encoded.size()))) return false;
      value = encoded.data();
    }
    // Anything else in braces is kept as written: no local value reaches a name.
    result += known ? value : text.substr(open, close - open + 1);
    position = close + 1;
  }
  // The terminator needs a place too: "a/7.bin" has 7 characters and takes a size of 8. On failure
  // nothing is written to out.
  if (result.size() >= static_cast<size_t>(size)) return false;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return true;
}

} // namespace

bool Storage_ExpandName(Storage *storage, const char *format, MetaFile *metafile, int32_t index,
                        const char *source_id, char *out, int32_t size) {
  CHECK_STORAGE(storage);
  KVT_CHECK_POINTER(format);
  KVT_CHECK_POINTER(out);
  return ExpandName(format, metafile, index, source_id, false, out, size);
}

bool Storage_ExpandUrlName(Storage *storage, const char *format, MetaFile *metafile, int32_t index,
                           const char *source_id, char *out, int32_t size) {
  CHECK_STORAGE(storage);
  KVT_CHECK_POINTER(format);
  KVT_CHECK_POINTER(out);
  return ExpandName(format, metafile, index, source_id, true, out, size);
}

bool Storage_GetStatus(Storage *storage, Dictionary *dict) {
  CHECK_STORAGE(storage);
  KVT_CHECK_POINTER(dict);
  Dictionary_AddString(dict, "type", Storage_TypeName(storage->source_interface), nullptr);
  Dictionary_AddString(dict, "id", storage->header.InstanceId, nullptr);
  Dictionary_AddInt64(dict, "errorCount", Storage_GetErrorCount(storage), nullptr);
  Dictionary_AddInt64(dict, "pendingRequests", Storage_GetPendingRequests(storage), nullptr);
  // The same pair receives the totals, the peak rates and the current rates in turn, so each meter
  // call must stay directly before the two entries that use it.
  int64_t read = 0, write = 0;
  MeterRW_GetTotal(storage->meter, &read, &write);
  Dictionary_AddInt64(dict, "readBytes", read, nullptr);
  Dictionary_AddInt64(dict, "writeBytes", write, nullptr);
  MeterRW_GetPeakRate(storage->meter, &read, &write);
  Dictionary_AddInt64(dict, "maxReadSpeed", read, nullptr);
  Dictionary_AddInt64(dict, "maxWriteSpeed", write, nullptr);
  MeterRW_GetRate(storage->meter, &read, &write);
  Dictionary_AddInt64(dict, "readSpeed", read, nullptr);
  Dictionary_AddInt64(dict, "writeSpeed", write, nullptr);
  // The source adds its own entries to the same dictionary, after the common ones.
  if (storage->source_interface != nullptr)
    storage->source_interface->GetStatus(storage->source_object, storage, dict);
  return true;
}
