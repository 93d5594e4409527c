/*
 * Reads values out of JSON documents and writes values into them by key path. A read takes its
 * document from a URL, a file or an inline argument, and all three routes meet in LookUpJson,
 * which publishes the keys and ends the task. The file route runs on a worker through a
 * JsonFileRead that task and worker share by reference count; the owner pointer under its lock
 * decides whether the answer is still wanted. Writing stays in the start observer: it loads the
 * file, changes the tree and saves only if no error was recorded.
 */
#include "workflow/jsont.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/thread.h"
#include "core/file.h"
#include "core/json.h"
#include "core/str.h"
#include "workflow/doctask.h"
#include "workflow/taskwebrequest.h"

static const char kModule[] = "workflow/jsont";

// Publishes the item found at the key path as a status of its own. A key that is not found is
// logged and publishes nothing, and the caller learns of it from the return value.
bool JsonReadTask_ReadKey(Task *task, Dictionary *root, const char *key) {
  Dictionary *level = nullptr;
  DictionaryItem *item = nullptr;
  if (!Dictionary_FindPath(root, key, &level, &item)) {
    Task_Log(task, "Key not found - %s", key);
    return false;
  }
  Task_Log(task, "Key found - %s", key);
  // The item is merged into a fresh dictionary so that it goes out alone, without its neighbours
  // in the document. The merge hands back the new item in last, which allows it to be renamed
  // without touching the document.
  Dictionary *status = Dictionary_Create();
  DictionaryItem *last = nullptr;
  Dictionary_MergeItem(status, &last, level, item, DICTIONARY_MERGE_OVERWRITE);
  // An element reached by index has no name of its own: it goes out under
  // the path's last name.
  if (last != nullptr) {
    const char *own = nullptr;
    if (!Dictionary_ItemGetKey(status, last, &own) || own == nullptr || own[0] == '\0') {
      char name[DOCTASK_KEY_SIZE];
      if (Dictionary_PathLastName(key, name, sizeof(name))) Dictionary_ItemSetKey(status, last, name);
    }
  }
  if (Task_IsVerbose(task)) Dictionary_Dump(status);
  Task_ReportStatus(task, status);
  Dictionary_Release(&status);
  return true;
}

// ---- JSONRead --------------------------------------------------------------------------

namespace {

bool ReadJsonKey(void *user, Task *task, const char *key) {
  return JsonReadTask_ReadKey(task, static_cast<Dictionary *>(user), key);
}

// Looks the keys up once the document is in (or reading failed).
bool LookUpJson(JsonReadTask *read, bool was_read) {
  Task *task = read->task;
  if (!was_read) {
    // A more exact error may have been recorded already; the general one is added only when there
    // is none.
    if (Task_GetErrorCount(task) == 0) Task_AddError(task, "Json_Error_Open");
    return Task_Complete(task, nullptr);
  }
  // Steps into the single unnamed object at the top, if there is one, so key paths start at its
  // members. Otherwise the document itself is searched.
  Dictionary *root = Dictionary_Unwrap(read->document);
  if (Task_IsVerbose(task)) Dictionary_Dump(root);
  bool all = false;
  // False means that no key was named at all, which is a failure. Keys that were named but not
  // found go on to DocTask_Finish through all.
  if (!DocTask_ForEachKey(task, false, root, ReadJsonKey, &all)) {
    Task_Log(task, "key/keys argument not defined");
    return TaskLib_Fail(task, "Task_Error_MissingArg");
  }
  return DocTask_Finish(task, read, all);
}

void OnJsonFetched(Task *task, void *user, Dictionary *document, int32_t code, int32_t) {
  JsonReadTask *read = TaskLib_As<JsonReadTask>(user, JSONREADTASK_CLASS_ID);
  // The answer can arrive after the task has ended, for instance by cancellation, and must not end
  // it a second time.
  if (Task_IsComplete(task)) return;
  bool was_read = code == 0 && document != nullptr;
  // The fetched tree is merged into the handler's own and is not released here. LookUpJson reads
  // only the handler's tree.
  if (was_read) Dictionary_Merge(read->document, document, DICTIONARY_MERGE_OVERWRITE);
  LookUpJson(read, was_read);
}

} // namespace

// A "path" document read on a worker and handed back to the main thread.
// The task may end first: it then lets go, and the read only frees itself.
struct JsonFileRead {
  // Posted to the pool by address, so the job must stay in memory until the worker is done with
  // it.
  IOWorkerPacket packet;
  // Guards owner, and makes the worker's check of owner and its post to the main thread one step.
  std::mutex lock;
  std::atomic<int32_t> references{2}; // the task's and the worker's
  JsonReadTask *owner;                // NULL once the task let go
  char path[DOCTASK_PATH_SIZE];
  // Filled by the worker without the lock; the main thread takes it over only in the call posted
  // after the read.
  Dictionary *document;
  int32_t error; // the reader's JsonError; 0 after a good read
  bool ok;
  bool folder; // the path names a folder: nothing was read
};

namespace {

void ReleaseFileRead(JsonFileRead *job) {
  // fetch_sub returns the count before the subtraction: the first release sees 2 and leaves the
  // job alone, the second sees 1 and frees it. The side that finishes last therefore does the
  // cleanup, whichever it is.
  if (job->references.fetch_sub(1) != 1) return;
  if (job->document != nullptr) Dictionary_Release(&job->document);
  delete job;
}

// Main thread: the read's end, unless the task has let go.
void OnJsonFileRead(void *context, void *) {
  JsonFileRead *job = static_cast<JsonFileRead *>(context);
  JsonReadTask *read = nullptr;
  {
    std::lock_guard<std::mutex> hold(job->lock);
    read = job->owner;
    job->owner = nullptr;
  }
  // The task gave up its reference when it let go, so releasing here would count it twice.
  if (read == nullptr) return;
  // Cleared so that a later DropJsonFileRead finds no job and does not release the same reference
  // again.
  read->file_read = nullptr;
  // Copied out because the job may be freed by the release below, before the result is used.
  bool ok = job->ok;
  if (!ok && !job->folder)
    Task_Log(read->task, "Unable to read file (%s): %s", job->path, Json_GetErrorName(job->error));
  // The tree changes hands instead of being copied.
  Dictionary_Release(&read->document);
  read->document = job->document;
  // The handler owns the tree now; without this the last release would free it under the handler.
  job->document = nullptr;
  ReleaseFileRead(job);
  // Comes last because it can complete the task; neither the job nor the handler is used after it.
  LookUpJson(read, ok);
}

// Worker: the whole read, into a tree of the job's own.
void ReadJsonFileOnWorker(void *key, IOWorkerPacket *) {
  JsonFileRead *job = static_cast<JsonFileRead *>(key);
  job->ok = false;
  job->folder = File_IsDirectory(job->path);
  // A folder leaves ok false and skips the reader, so no reader error is logged for it; the task
  // still fails with the open error.
  if (!job->folder) {
    JSON *json = Json_Create();
    Json_SetDictionary(json, job->document);
    job->ok = Json_ReadFile(json, job->path);
    job->error = Json_GetError(json);
    Json_Release(&json);
  }
  {
    // The lock is held across both the check and the post. If the task lets go first, owner is
    // NULL and nothing is posted; if the worker is first, the call is already queued when
    // DropJsonFileRead cancels it. Without the lock a call could be queued after the cancel and
    // reach a freed job.
    std::lock_guard<std::mutex> hold(job->lock);
    if (job->owner != nullptr)
      EventQueue_PostCallOnceToThread(Thread_GetMainId(), job, OnJsonFileRead);
  }
  // Gives up the worker's reference. The job may be gone after this line.
  ReleaseFileRead(job);
}

bool StartJsonFileRead(JsonReadTask *read, const char *path) {
  // The parentheses zero the plain fields, so error, ok and folder start out clear.
  JsonFileRead *job = new JsonFileRead();
  job->owner = read;
  String_Copy(job->path, path, sizeof(job->path));
  job->document = Dictionary_Create();
  job->packet.function = ReadJsonFileOnWorker;
  // Set before the post, so the handler already knows its job when the worker begins.
  read->file_read = job;
  if (IOWorker_GetPort() != nullptr && IOWorker_PostBlocking(job, &job->packet)) return true;
  // No pool (a program without one): read here; the answer still comes
  // through the main thread's queue.
  ReadJsonFileOnWorker(job, &job->packet);
  return true;
}

// The task ends before the read: the read's answer is dropped.
void DropJsonFileRead(JsonReadTask *read) {
  // Lets go of a read in flight without waiting for it. Does nothing when no read is pending, so
  // it can be called at any time on the main thread.
  JsonFileRead *job = read->file_read;
  if (job == nullptr) return;
  read->file_read = nullptr;
  {
    std::lock_guard<std::mutex> hold(job->lock);
    job->owner = nullptr;
  }
  // Removes an answer already queued but not yet delivered. It must come before the release, while
  // the job is certain to exist.
  EventQueue_CancelOnThread(Thread_GetMainId(), job);
  ReleaseFileRead(job);
}

} // namespace

void *JsonReadTask_Create(Task *task) {
  JsonReadTask *read = TASKLIB_CREATE(JsonReadTask, JSONREADTASK_CLASS_ID, JsonReadTask_Delete,
                                      task, JsonReadTask_OnTaskStart);
  read->document = Dictionary_Create();
  return read;
}

void JsonReadTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  JsonReadTask *read =
      TaskLib_As<JsonReadTask>(*static_cast<void **>(handler_address), JSONREADTASK_CLASS_ID);
  // Both pending sources are dropped before the tree and the handler are freed, since their
  // callbacks carry the handler as user pointer.
  TaskLib_DropFetch(read->task);
  DropJsonFileRead(read);
  Dictionary_Release(&read->document);
  TaskLib_DeleteHandler(handler_address, JSONREADTASK_CLASS_ID, JsonReadTask_OnTaskStart);
}

// Takes the first source present, in the order "url", "path", "content", and ignores the others.
// The first two return with the task still running and finish it from a callback; "content" is
// looked up at once.
bool JsonReadTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  JsonReadTask *read = TaskLib_As<JsonReadTask>(user, JSONREADTASK_CLASS_ID);
  Task *task = read->task;
  // A repeated start must not find keys left over from the document of the run before.
  Dictionary_Clear(read->document);
  if (Task_HasArg(task, "url")) {
    char *url = static_cast<char *>(KVT_ALLOC(DOCTASK_URL_SIZE, 0));
    bool ok = DocTask_GetUrl(task, url);
    if (ok) Task_FetchJson(task, url, read, OnJsonFetched);
    KVT_FREE(url);
    return ok ? true : Task_Complete(task, nullptr);
  }
  if (Task_HasArg(task, "path")) {
    char path[DOCTASK_PATH_SIZE];
    if (!DocTask_GetPath(task, path)) return true;
    // If the task is started again while a read is pending, the older answer is dropped and only
    // one job can reach the handler.
    DropJsonFileRead(read);
    return StartJsonFileRead(read, path);
  }
  // The argument is read straight into the handler's tree. If it is no usable dictionary,
  // LookUpJson takes the failed-read path.
  if (Task_HasArg(task, "content"))
    return LookUpJson(read, Task_GetArgDictionary(task, "content", read->document));
  Task_Log(task, "path/content argument not defined");
  return TaskLib_Fail(task, "Task_Error_MissingArg");
}

// ---- JSONWrite -------------------------------------------------------------------------

namespace {

// Sets the pair's value under the last name of the key path, in its own
// kind; Lists and Dictionaries are left out without an error.
bool SetJsonValue(JsonWriteTask *write, Dictionary *level, const char *name, Dictionary *container,
                  DictionaryItem *value) {
  int32_t kind = Dictionary_ItemGetKind(container, value);
  if (kind == DICTIONARY_KIND_LIST || kind == DICTIONARY_KIND_DICTIONARY) return true;
  // Keeping the kind means a number 5 is saved as 5 and not as "5". Only strings have their
  // placeholders expanded, and a kind without a case of its own is stored as null.
  switch (kind) {
  case DICTIONARY_KIND_BOOLEAN: {
    bool flag = false;
    Dictionary_ItemGetBoolean(container, value, &flag);
    return Dictionary_SetBoolean(level, name, flag);
  }
  case DICTIONARY_KIND_INT64: {
    int64_t number = 0;
    Dictionary_ItemGetInt64(container, value, &number);
    return Dictionary_SetInt64(level, name, number);
  }
  case DICTIONARY_KIND_FLOAT64: {
    double number = 0;
    Dictionary_ItemGetFloat64(container, value, &number);
    return Dictionary_SetFloat64(level, name, number);
  }
  case DICTIONARY_KIND_STRING: {
    const char *raw = nullptr;
    Dictionary_ItemGetString(container, value, &raw);
    char *text = static_cast<char *>(KVT_ALLOC(JSONTASK_STRING_SIZE, 0));
    DocTask_ExpandValue(write->task, raw != nullptr ? raw : "", text, JSONTASK_STRING_SIZE);
    bool ok = Dictionary_SetString(level, name, text);
    KVT_FREE(text);
    return ok;
  }
  default: {
    DictionaryItem *target = nullptr;
    return Dictionary_FindOrAddItem(level, name, &target) &&
           Dictionary_ItemSetKind(level, target, DICTIONARY_KIND_NULL);
  }
  }
}

bool WriteJsonPair(void *user, const char *key, Dictionary *container, DictionaryItem *value) {
  JsonWriteTask *write = static_cast<JsonWriteTask *>(user);
  char parent[DICTIONARY_PATH_SIZE];
  char name[DOCTASK_KEY_SIZE];
  Dictionary_PathParent(key, parent, sizeof(parent));
  Dictionary *level = nullptr;
  // The steps depend on each other and stop at the first failure: a last name is needed, then the
  // levels above it are created where missing, and only then is the value set.
  bool ok = Dictionary_PathLastName(key, name, sizeof(name)) && name[0] != '\0' &&
            Dictionary_CreatePath(write->root, parent, &level) && level != nullptr &&
            SetJsonValue(write, level, name, container, value);
  if (!ok) {
    Task_Log(write->task, "Unable to set key json [%s]", key);
    // Each failing pair is logged, but only the first adds an error, and one is enough to block
    // the save.
    if (Task_GetErrorCount(write->task) == 0) Task_AddError(write->task, "Json_Error_Write");
  }
  return ok;
}

// The document's single unnamed object, added when there is none.
Dictionary *JsonRoot(Dictionary *document) {
  Dictionary *root = Dictionary_Unwrap(document);
  // A different pointer means Unwrap found the single object. The same pointer leaves two cases:
  // an empty document, as for a new file, gets an object added, and one with other content yields
  // NULL.
  if (root != document) return root;
  if (Dictionary_GetCount(document) > 0) return nullptr;
  Dictionary_AddDictionary(document, nullptr, &root, nullptr);
  return root;
}

} // namespace

void *JsonWriteTask_Create(Task *task) {
  return TASKLIB_CREATE(JsonWriteTask, JSONWRITETASK_CLASS_ID, JsonWriteTask_Delete, task,
                        JsonWriteTask_OnTaskStart);
}

void JsonWriteTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, JSONWRITETASK_CLASS_ID, JsonWriteTask_OnTaskStart);
}

bool JsonWriteTask_OnTaskStart(void *user, const char *, const char *, const char *, Dictionary *) {
  JsonWriteTask *write = TaskLib_As<JsonWriteTask>(user, JSONWRITETASK_CLASS_ID);
  Task *task = write->task;
  char path[DOCTASK_PATH_SIZE];
  if (!DocTask_GetPath(task, path)) return true;
  Dictionary *document = Dictionary_Create();
  JSON *json = Json_Create();
  // Reader and writer share this tree, so what WriteJsonPair changes is what Json_WriteFile saves.
  Json_SetDictionary(json, document);
  Json_SetCompact(json, false);
  // A missing file is fine and starts an empty document. One that exists but cannot be read is an
  // error, which keeps the save below from overwriting it.
  if (File_Exists(path) && (File_IsDirectory(path) || !Json_ReadFile(json, path))) {
    Task_Log(task, "Unable to read file (%s)", path);
    Task_AddError(task, "Json_Error_Open");
  }
  if (Task_GetErrorCount(task) == 0) {
    write->root = JsonRoot(document);
    if (write->root == nullptr) {
      // A document whose top is no single object has no place for keys.
      Task_Log(task, "Unable to set key json [%s]", "");
      Task_AddError(task, "Json_Error_Write");
    } else if (!Task_ForEachKeyValue(task, write, WriteJsonPair) && !Task_HasKeyValuePairs(task)) {
      Task_Log(task, "key/keyValuePairs argument not defined");
      Task_AddError(task, "Task_Error_MissingArg");
    }
    // Points into the document released below, so it is valid only during the walk over the pairs.
    write->root = nullptr;
  }
  // Saves all pairs or none: if one could not be set, the file stays as it was, even though others
  // did change the tree.
  if (Task_GetErrorCount(task) == 0) {
    if (Task_IsVerbose(task)) Dictionary_Dump(document);
    if (!Json_WriteFile(json, path)) {
      Task_Log(task, "Unable to save file (%s)", path);
      Task_AddError(task, "Json_Error_Save");
    }
  }
  Json_Release(&json);
  Dictionary_Release(&document);
  return Task_Complete(task, nullptr);
}
