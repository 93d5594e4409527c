/*
 * Runs file operations (compare, copy, move, delete, existence check, truncate, hash, signature
 * validation) as workflow tasks on a worker. CreateFileTask wires one FileTask to three callbacks:
 * start reads and checks the task's arguments into the FileTask, run does the blocking work from
 * those fields, and complete turns the result into an action or an error. Run reports failure
 * through the worker's error, which EndBody later hands to the task. Progress goes back through
 * the event queue, and cancelling goes the other way through an atomic flag that the running
 * operation polls. DeleteFileTask must join the worker before the FileTask goes away.
 */
#include "workflow/filet.h"

#include <cstring>

#include "core/auth.h"
#include "core/certstorei.h"
#include "core/certstorelist.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/hash.h"
#include "core/hashfile.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "workflow/tasklib.h"
#include "workflow/taskwebrequest.h"
#include "workflow/workert.h"

static const char kModule[] = "workflow/filet";

namespace {

// Adapts the platform's error naming to the signed code that WorkerTask_SetErrorCode works with;
// the casts here and in SetPlatformError undo each other, so codes above the signed range still
// find their name.
const char *PlatformName(int32_t code) { return Platform_ErrorName(static_cast<uint32_t>(code)); }

void SetPlatformError(WorkerTask *worker, uint32_t code) {
  WorkerTask_SetErrorCode(worker, "Platform_Error", static_cast<int32_t>(code), PlatformName);
}

FileTask *As(void *user, uint32_t class_id) { return TaskLib_As<FileTask>(user, class_id); }

// Swapping 1 for 1 leaves the flag as it was either way, so the compare-and-swap serves as an
// atomic read. Unlike Task_IsCancelled, this can be asked from the worker thread.
bool IsCancelled(FileTask *file) { return Platform_CAS(&file->cancel_flag, 1, 1) != 0; }

// ---- Progress (copy, move, compare, hash) ------------------------------------------

void OnProgressRecord(void *context, void *data) {
  // The receiving end of PostProgress. A record can still be in the queue when the task has
  // completed, so a late one is dropped instead of reported.
  FileTask *file = static_cast<FileTask *>(context);
  const FileTaskProgress *record = static_cast<const FileTaskProgress *>(data);
  KVT_CHECK_POINTER(record);
  KVT_ASSERT(record->class_id == FILETASKPROGRESS_CLASS_ID, "Class mismatch of progress record");
  if (!Task_IsComplete(file->task)) Task_ReportProgress(file->task, record->progress);
}

// Hands a progress fraction from the worker to OnProgressRecord through the event queue. The
// FileTask is given as the event's context, which is the same pointer DeleteFileTask passes to
// EventQueue_Cancel to withdraw what is still queued.
void PostProgress(FileTask *file, double progress) {
  FileTaskProgress record{FILETASKPROGRESS_CLASS_ID, progress};
  EventQueue_Post(nullptr, file, &record, sizeof(record), OnProgressRecord, kModule, __LINE__);
}

// The file layer's callback on the worker thread; false stops the operation.
bool OnFileProgress(void *user, int64_t done, int64_t total) {
  FileTask *file = static_cast<FileTask *>(user);
  // An empty or unknown total would divide by zero, so it posts nothing, but the cancel flag is
  // still checked. With 50 of 200 bytes done, 0.25 is posted.
  if (total > 0) {
    double progress = static_cast<double>(done) / static_cast<double>(total);
    Task_LogLevel(file->task, 0, "Progress %.02f", progress);
    PostProgress(file, progress);
  }
  return !IsCancelled(file);
}

// ---- The common frame ---------------------------------------------------------------

bool OnCancel(WorkerTask *, void *user) {
  FileTask *file = static_cast<FileTask *>(user);
  // Sets the flag from 0 to 1, and a second cancel changes nothing. The worker is not interrupted:
  // copy, move and compare stop at their next progress callback, a hash at its next loop turn. The
  // other operations do not look at the flag, so they run to their end and EndBody then discards
  // the outcome.
  Platform_CAS(&file->cancel_flag, 1, 0);
  Task_AddError(file->task, "Task_Error_Cancelled");
  return true;
}

// Unless cancelled: the body's error, or true when the type's outcome may
// follow. A cancelled task only completes.
bool EndBody(FileTask *file) {
  // Cancellation is tested before the worker's error because a stopped operation may also have
  // left an error, and OnCancel has already added the one to report. When this returns false the
  // task is complete, so the caller must return without running an action or completing it again.
  Task *task = file->task;
  if (Task_IsCancelled(task)) {
    Task_Complete(task, nullptr);
    return false;
  }
  if (WorkerTask_HasError(file->worker)) {
    Task_AddError(task, WorkerTask_GetError(file->worker));
    Task_Complete(task, nullptr);
    return false;
  }
  return true;
}

// The completion for types without an outcome to choose, delete and truncate: success just
// completes the task.
void OnPlainComplete(WorkerTask *, void *user) {
  FileTask *file = static_cast<FileTask *>(user);
  if (EndBody(file)) Task_Complete(file->task, nullptr);
}

// Reads a required path argument. The buffer must hold FILETASK_PATH_SIZE bytes. A missing,
// overlong or empty value makes the calling start callback fail, so the run step can rely on a
// non-empty path.
bool ReadPath(FileTask *file, const char *name, char *buffer) {
  if (!WorkerTask_RequireArg(file->worker, name)) return false;
  // A cut path would name another file.
  if (!Task_GetArgString(file->task, name, buffer, FILETASK_PATH_SIZE) || buffer[0] == '\0') {
    Task_Log(file->task, "\"%s\" argument is not usable", name);
    WorkerTask_SetError(file->worker, "Task_Error_InvalidArg");
    return false;
  }
  return true;
}

// A target ending in a separator takes the source's name.
bool CompleteTarget(FileTask *file) {
  const char *name = file->source;
  Path_FindName(file->source, &name);
  // With source "/a/b.txt" and target "/c/", length is 3 and the name "b.txt" has 5 characters,
  // giving "/c/b.txt". A target without a final separator is taken as a full file name, even if a
  // directory of that name exists.
  size_t length = strlen(file->target);
  if (name[0] == '\0' || length == 0 || !Platform_IsPathSeparator(file->target[length - 1]))
    return true;
  // Using >= keeps one byte for the terminator, which the memcpy below copies along with the name.
  if (length + strlen(name) >= sizeof(file->target)) {
    WorkerTask_SetError(file->worker, "Task_Error_InvalidArg");
    return false;
  }
  memcpy(file->target + length, name, strlen(name) + 1);
  return true;
}

typedef bool (*StartFunc)(WorkerTask *, void *);
typedef void (*RunFunc)(WorkerTask *, void *);
typedef void (*CompleteFunc)(WorkerTask *, void *);

// The class id given here must be the one that the type's callbacks pass to As and its delete
// function passes to DeleteFileTask. The FileTask is the user pointer of all four callbacks, so it
// has to outlive the worker.
FileTask *CreateFileTask(Task *task, uint32_t class_id, ClassDeleteFunc delete_function,
                         StartFunc start, RunFunc run, CompleteFunc complete) {
  FileTask *file = static_cast<FileTask *>(TaskLib_CreateHandler(
      sizeof(FileTask), class_id, delete_function, task, nullptr, kModule, __LINE__));
  file->worker = WorkerTask_Create();
  WorkerTask_SetTask(file->worker, task);
  WorkerTask_SetStartCallback(file->worker, file, start);
  WorkerTask_SetRunCallback(file->worker, file, run);
  WorkerTask_SetCancelCallback(file->worker, file, OnCancel);
  WorkerTask_SetCompleteCallback(file->worker, file, complete);
  return file;
}

void DeleteFileTask(void *handler_address, uint32_t class_id) {
  KVT_CHECK_POINTER(handler_address);
  // The argument is the address of the handler pointer, not the handler itself.
  FileTask *file = As(*static_cast<void **>(handler_address), class_id);
  // Queued progress must not reach a freed object.
  EventQueue_Cancel(nullptr, file);
  WorkerTask_Join(file->worker);
  // The worker may have posted more progress between the first cancel and the end of the join.
  // After the join it can post nothing, so this second pass leaves no event pointing at the
  // object.
  EventQueue_Cancel(nullptr, file);
  WorkerTask_Release(&file->worker);
  // Still held when an authenticate task is deleted before AuthenticateComplete gave the store
  // back.
  if (file->store != nullptr) CertStore_Release(&file->store);
  TaskLib_DeleteHandler(handler_address, class_id, nullptr);
}

// ---- FileCompare ---------------------------------------------------------------------

bool CompareStart(WorkerTask *, void *user) {
  FileTask *file = As(user, FILECOMPARETASK_CLASS_ID);
  if (!ReadPath(file, "sourcePath", file->source) || !ReadPath(file, "targetPath", file->target) ||
      !CompleteTarget(file))
    return false;
  Task_Log(file->task, "Comparing files (%s <-> %s)", file->source, file->target);
  return true;
}

void CompareRun(WorkerTask *worker, void *user) {
  FileTask *file = As(user, FILECOMPARETASK_CLASS_ID);
  uint32_t error = 0;
  // A false result has two meanings: with error 0 the files differ or the compare was stopped,
  // which is no failure, and equal_flag stays unset; a nonzero error is a real one.
  if (File_CompareFiles(file->source, file->target, &error, file, OnFileProgress))
    Platform_CAS(&file->equal_flag, 1, 0);
  else if (error != 0)
    SetPlatformError(worker, error);
}

void CompareComplete(WorkerTask *, void *user) {
  FileTask *file = As(user, FILECOMPARETASK_CLASS_ID);
  if (!EndBody(file)) return;
  Task_ReportProgress(file->task, 1);
  bool equal = Platform_CAS(&file->equal_flag, 1, 1) != 0;
  Task_RunAction(file->task, equal ? "equalTo" : "notEqualTo", file, Task_CompleteCallback);
}

// ---- FileCopy and FileMove -------------------------------------------------------------

bool CopyStart(WorkerTask *, void *user) {
  FileTask *file = As(user, FILECOPYTASK_CLASS_ID);
  Task *task = file->task;
  if (!ReadPath(file, "sourcePath", file->source) || !ReadPath(file, "targetPath", file->target) ||
      !CompleteTarget(file))
    return false;
  // A "move" argument overrides the value preset by FileMoveTask_Create; without it the preset
  // stands.
  if (Task_HasArg(task, "move")) Task_GetArgBool(task, "move", &file->move);
  // Remembers whether "readOnly" was given at all. Absent leaves the target's attribute alone,
  // while an explicit false makes ApplyReadOnly clear it.
  file->has_read_only = Task_HasArg(task, "readOnly") &&
                        Task_GetArgBool(task, "readOnly", &file->read_only);
  Task_GetArgBool(task, "failIfNotDeleted", &file->fail_if_not_deleted);
  Task_Log(task, "%s file (%s -> %s)", file->move ? "Moving" : "Copying", file->source,
           file->target);
  return true;
}

// Brings the target's read-only bit in line with the argument and keeps the other attributes.
// Failing to read or write the attributes sets no error, so the copy still counts as successful.
void ApplyReadOnly(FileTask *file) {
  uint32_t flags = 0;
  if (!File_GetAttributes(file->target, &flags, nullptr)) return;
  bool is_read_only = (flags & PLATFORM_ATTRIBUTE_READONLY) != 0;
  if (file->read_only == is_read_only) return;
  flags = file->read_only ? (flags | PLATFORM_ATTRIBUTE_READONLY)
                          : (flags & ~static_cast<uint32_t>(PLATFORM_ATTRIBUTE_READONLY));
  File_SetAttributes(file->target, flags, nullptr);
}

void CopyRun(WorkerTask *worker, void *user) {
  FileTask *file = As(user, FILECOPYTASK_CLASS_ID);
  uint32_t error = 0;
  if (file->move) {
    if (!File_MoveFile(file->source, file->target, true, 1, &error, file, OnFileProgress))
      SetPlatformError(worker, error);
    // Checks the source itself after the move instead of relying on the move's result: with
    // "failIfNotDeleted", a source that is still there is an error.
    if (file->fail_if_not_deleted && File_Exists(file->source)) {
      Task_Log(file->task, "Failed to delete source %s", file->source);
      WorkerTask_SetError(worker, "Platform_Error_AccessDenied");
    }
  } else {
    // An existing read-only target could refuse to be overwritten, so it is made writable first.
    if (File_Exists(file->target)) File_MakeWritable(file->target);
    if (!File_CopyFile(file->source, file->target, false, 1, &error, file, OnFileProgress))
      SetPlatformError(worker, error);
  }
  if (!WorkerTask_HasError(worker) && file->has_read_only) ApplyReadOnly(file);
}

void CopyComplete(WorkerTask *, void *user) {
  FileTask *file = As(user, FILECOPYTASK_CLASS_ID);
  if (!EndBody(file)) return;
  Task_ReportProgress(file->task, 1);
  Task_Complete(file->task, nullptr);
}

// ---- FileDelete -----------------------------------------------------------------------

bool DeleteStart(WorkerTask *, void *user) {
  FileTask *file = As(user, FILEDELETETASK_CLASS_ID);
  if (!ReadPath(file, "path", file->source)) return false;
  Task_GetArgBool(file->task, "waitForReboot", &file->wait_for_reboot);
  Task_GetArgBool(file->task, "failIfMissing", &file->fail_if_missing);
  Task_Log(file->task, "Erasing file %s(%s)", file->source,
           file->wait_for_reboot ? "on reboot " : "");
  return true;
}

void DeleteRun(WorkerTask *worker, void *user) {
  FileTask *file = As(user, FILEDELETETASK_CLASS_ID);
  bool exists = File_Exists(file->source);
  uint32_t error = 0;
  // A missing file is a success unless "failIfMissing" was given, and this holds for
  // "waitForReboot" too, since both erase branches need the file to exist.
  if (exists && file->wait_for_reboot) {
    if (!Platform_EraseFileByMove(file->source))
      WorkerTask_SetError(worker, "Platform_Error_AccessDenied");
  } else if (exists) {
    File_MakeWritable(file->source);
    if (!File_EraseFile(file->source, 4, &error)) SetPlatformError(worker, error);
  } else if (file->fail_if_missing) {
    WorkerTask_SetError(worker, "Platform_Error_AccessInvalid");
  }
}

// ---- FileExists -----------------------------------------------------------------------

bool ExistsStart(WorkerTask *, void *user) {
  FileTask *file = As(user, FILEEXISTSTASK_CLASS_ID);
  if (!ReadPath(file, "path", file->source)) return false;
  Task_Log(file->task, "Checking if file exists (%s)", file->source);
  return true;
}

void ExistsRun(WorkerTask *, void *user) {
  FileTask *file = As(user, FILEEXISTSTASK_CLASS_ID);
  // Absence is an outcome here, not an error: it selects the "missing" action in ExistsComplete.
  file->exists = File_Exists(file->source);
}

void ExistsComplete(WorkerTask *, void *user) {
  FileTask *file = As(user, FILEEXISTSTASK_CLASS_ID);
  if (!EndBody(file)) return;
  Task_Log(file->task, file->exists ? "File exists" : "File is missing");
  Task_RunAction(file->task, file->exists ? "exists" : "missing", file, Task_CompleteCallback);
}

// ---- FileTruncate ---------------------------------------------------------------------

bool TruncateStart(WorkerTask *worker, void *user) {
  FileTask *file = As(user, FILETRUNCATETASK_CLASS_ID);
  if (!ReadPath(file, "path", file->source) || !WorkerTask_RequireArg(worker, "offset"))
    return false;
  // The offset is a floating-point number and TruncateRun's cast drops its fraction: 10.7 cuts the
  // file at byte 10. Negative offsets are refused here, before the worker sees them.
  if (!Task_GetArgNumber(file->task, "offset", &file->offset) || file->offset < 0) {
    WorkerTask_SetError(worker, "Task_Error_InvalidArg");
    return false;
  }
  Task_Log(file->task, "Truncating file (%s) at offset (%.0f)", file->source, file->offset);
  return true;
}

void TruncateRun(WorkerTask *worker, void *user) {
  FileTask *file = As(user, FILETRUNCATETASK_CLASS_ID);
  // Tested before opening so that a missing file gets its own error instead of the access error of
  // a failed open.
  if (!File_Exists(file->source)) {
    WorkerTask_SetError(worker, "Platform_Error_Missing");
    return;
  }
  File *handle = File_Create();
  if (!File_Open(handle, file->source,
                 FILE_MODE_WRITE | FILE_MODE_SHARED_READ | FILE_MODE_SHARED_WRITE)) {
    WorkerTask_SetError(worker, "Platform_Error_AccessDenied");
  } else {
    if (!File_TruncateAt(handle, static_cast<int64_t>(file->offset)))
      WorkerTask_SetError(worker, "Platform_Error_AccessInvalid");
    File_Close(handle);
  }
  File_Delete(&handle);
}

// ---- FileHash -------------------------------------------------------------------------

bool HashStart(WorkerTask *worker, void *user) {
  FileTask *file = As(user, FILEHASHTASK_CLASS_ID);
  Task *task = file->task;
  if (!ReadPath(file, "path", file->source)) return false;
  Task_ReportProgress(task, 0);
  Task_Log(task, "Checking file hash (%s)", file->source);
  file->expected_digest[0] = '\0';
  if (Task_HasArg(task, "expectedDigest")) {
    Task_GetArgString(task, "expectedDigest", file->expected_digest, sizeof(file->expected_digest));
    Task_Log(task, "Expected digest - %s", file->expected_digest);
  }
  // The default when no "algorithm" is given. The name is resolved to a hash interface here, so an
  // unknown one fails the start and HashRun has a non-null interface.
  strcpy(file->algorithm, "sha1");
  if (Task_HasArg(task, "algorithm") &&
      !Task_GetArgString(task, "algorithm", file->algorithm, sizeof(file->algorithm))) {
    WorkerTask_SetError(worker, "Task_Error_InvalidArg");
    return false;
  }
  file->hash = Hash_GetInterfaceByName(file->algorithm);
  if (file->hash == nullptr) {
    WorkerTask_SetError(worker, "Task_Error_InvalidArg");
    return false;
  }
  return true;
}

// Called by the HashFile when it finishes. On failure actual_digest keeps the empty string set by
// HashRun, and the error goes to the worker for EndBody to pass on.
void OnHashDone(HashFile *hashfile, void *user, bool successful) {
  FileTask *file = static_cast<FileTask *>(user);
  if (successful) {
    HashFile_GetDigestHex(hashfile, file->actual_digest, sizeof(file->actual_digest));
    Task_Log(file->task, "Actual digest - %s", file->actual_digest);
  } else {
    SetPlatformError(file->worker, static_cast<uint32_t>(HashFile_GetError(hashfile)));
  }
}

double HashProgress(HashFile *hashfile) {
  int64_t size = HashFile_GetSize(hashfile);
  // An empty file counts as fully processed, which also avoids dividing by zero.
  if (size < 1) return 1;
  return static_cast<double>(HashFile_GetProcessed(hashfile)) / static_cast<double>(size);
}

void HashRun(WorkerTask *, void *user) {
  FileTask *file = As(user, FILEHASHTASK_CLASS_ID);
  file->actual_digest[0] = '\0';
  HashFile *hashfile = HashFile_Create();
  HashFile_SetHash(hashfile, file->hash);
  HashFile_SetCompleteCallback(hashfile, file, OnHashDone);
  if (!HashFile_SetPath(hashfile, file->source)) {
    WorkerTask_SetError(file->worker, "Task_Error_InvalidArg");
  } else if (HashFile_Start(hashfile)) {
    double last = Time_GetMonotonicSeconds();
    // The cancel flag stands for the task's cancel here: the task itself
    // belongs to the main thread.
    while (!IsCancelled(file) && HashFile_Process(hashfile)) {
      double now = Time_GetMonotonicSeconds();
      // Limits the queue to about one progress event a second however small the processed blocks
      // are: with last at 10.0, a turn at 10.9 posts nothing and one at 11.0 does.
      if (now - last >= 1.0) {
        PostProgress(file, HashProgress(hashfile));
        last = now;
      }
    }
    // Posts where the hash ended, since the loop may stop less than a second after its last
    // report; for a cancelled hash this is a partial value.
    PostProgress(file, HashProgress(hashfile));
  }
  HashFile_Release(&hashfile);
}

void HashComplete(WorkerTask *, void *user) {
  FileTask *file = As(user, FILEHASHTASK_CLASS_ID);
  if (!EndBody(file)) return;
  Task *task = file->task;
  Task_ReportStatusString(task, "actualDigest", file->actual_digest);
  Task_ReportStatusString(task, "expectedDigest", file->expected_digest);
  // Without an expected digest there is nothing to compare: the task only reports the actual
  // digest and neither action runs.
  if (file->expected_digest[0] == '\0') {
    Task_Complete(task, nullptr);
    return;
  }
  // Hex digits may come in either case, so "AB12" matches "ab12".
  bool equal = String_EqualsIgnoreCase(file->expected_digest, file->actual_digest);
  Task_RunAction(task, equal ? "equalTo" : "notEqualTo", file, Task_CompleteCallback);
}

// ---- FileAuthenticate -----------------------------------------------------------------

bool AuthenticateStart(WorkerTask *, void *user) {
  FileTask *file = As(user, FILEAUTHENTICATETASK_CLASS_ID);
  if (!ReadPath(file, "path", file->source)) return false;
  Task_Log(file->task, "Authenticating file (%s)", file->source);
  // The stores come from the task, which the worker thread may not touch.
  if (file->store != nullptr) CertStore_Release(&file->store);
  file->store = CertStoreList_GetCertStore(Task_GetCertStores(file->task));
  return true;
}

void AuthenticateRun(WorkerTask *, void *user) {
  FileTask *file = As(user, FILEAUTHENTICATETASK_CLASS_ID);
  file->valid = Auth_ValidateLibrary(file->store, file->source);
}

void AuthenticateComplete(WorkerTask *, void *user) {
  FileTask *file = As(user, FILEAUTHENTICATETASK_CLASS_ID);
  // Released ahead of EndBody, whose early return on cancel or error would otherwise skip it. The
  // worker has finished validating by now and no longer needs the store.
  if (file->store != nullptr) CertStore_Release(&file->store);
  if (!EndBody(file)) return;
  Task_RunAction(file->task, file->valid ? "valid" : "notValid", file, Task_CompleteCallback);
}

} // namespace

void *FileCompareTask_Create(Task *task) {
  return CreateFileTask(task, FILECOMPARETASK_CLASS_ID, FileCompareTask_Delete, CompareStart,
                        CompareRun, CompareComplete);
}

void *FileCopyTask_Create(Task *task) {
  return CreateFileTask(task, FILECOPYTASK_CLASS_ID, FileCopyTask_Delete, CopyStart, CopyRun,
                        CopyComplete);
}

// A move is a copy task with the flag preset, so it shares the copy's class id, callbacks and
// FileCopyTask_Delete. The flag must be set before the start callback runs, because CopyStart
// reads it.
void *FileMoveTask_Create(Task *task) {
  FileTask *file = static_cast<FileTask *>(FileCopyTask_Create(task));
  file->move = true;
  return file;
}

void *FileDeleteTask_Create(Task *task) {
  return CreateFileTask(task, FILEDELETETASK_CLASS_ID, FileDeleteTask_Delete, DeleteStart,
                        DeleteRun, OnPlainComplete);
}

void *FileExistsTask_Create(Task *task) {
  return CreateFileTask(task, FILEEXISTSTASK_CLASS_ID, FileExistsTask_Delete, ExistsStart,
                        ExistsRun, ExistsComplete);
}

void *FileTruncateTask_Create(Task *task) {
  return CreateFileTask(task, FILETRUNCATETASK_CLASS_ID, FileTruncateTask_Delete, TruncateStart,
                        TruncateRun, OnPlainComplete);
}

void *FileHashTask_Create(Task *task) {
  return CreateFileTask(task, FILEHASHTASK_CLASS_ID, FileHashTask_Delete, HashStart, HashRun,
                        HashComplete);
}

void *FileAuthenticateTask_Create(Task *task) {
  return CreateFileTask(task, FILEAUTHENTICATETASK_CLASS_ID, FileAuthenticateTask_Delete,
                        AuthenticateStart, AuthenticateRun, AuthenticateComplete);
}

void FileCompareTask_Delete(void *address) { DeleteFileTask(address, FILECOMPARETASK_CLASS_ID); }
void FileCopyTask_Delete(void *address) { DeleteFileTask(address, FILECOPYTASK_CLASS_ID); }
void FileDeleteTask_Delete(void *address) { DeleteFileTask(address, FILEDELETETASK_CLASS_ID); }
void FileExistsTask_Delete(void *address) { DeleteFileTask(address, FILEEXISTSTASK_CLASS_ID); }
void FileTruncateTask_Delete(void *address) { DeleteFileTask(address, FILETRUNCATETASK_CLASS_ID); }
void FileHashTask_Delete(void *address) { DeleteFileTask(address, FILEHASHTASK_CLASS_ID); }
void FileAuthenticateTask_Delete(void *address) {
  DeleteFileTask(address, FILEAUTHENTICATETASK_CLASS_ID);
}
