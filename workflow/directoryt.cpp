/*
 * Implements the directory tasks of workflows in two styles. Seven types share one handler struct
 * and a WorkerTask: a table row selected by class id supplies a start step that reads and checks
 * arguments, a run step that does the file work on the worker's thread, and an optional outcome
 * step that picks the action. The run step hands its findings over through fields of the handler
 * or an error on the worker, which the completion callback then reads. The writable test and the
 * listing work directly from their start callbacks, and the listing moves on through posted events
 * whenever an entry runs a branch.
 */
#include "workflow/directoryt.h"

#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/linux/platform-file.h"
#include "core/linux/platform-security.h"
#include "core/linux/platform.h"
#include "core/str.h"
#include "workflow/workert.h"

static const char kModule[] = "workflow/directoryt";

namespace {

// The access right DirectoryIsWritable asks for: adding a file.
constexpr uint32_t kAccessAddFile = 2;
// Attempts of an erase, one second apart.
constexpr int32_t kEraseAttempts = 4;
constexpr const char kAccessInvalid[] = "Platform_Error_AccessInvalid";

const char *PlatformName(int32_t code) { return Platform_ErrorName(static_cast<uint32_t>(code)); }

// Stores the numeric code together with PlatformName, the function that turns it into a name;
// PlatformName undoes the signed cast made here.
void SetPlatformError(WorkerTask *worker, uint32_t code) {
  WorkerTask_SetErrorCode(worker, "Platform_Error", static_cast<int32_t>(code), PlatformName);
}

// ---- The seven worker types --------------------------------------------------------------

struct WorkerKind {
  // The key of the row, equal to the class id in the handler's header.
  uint32_t class_id;
  // Reads the arguments into self and returns false to refuse the job, with the reason set as an
  // error on the worker.
  bool (*start)(DirectoryWorkerTask *self, WorkerTask *worker);
  // Does the file work. It reports through self or the worker and leaves logging to the outcome
  // step.
  void (*run)(DirectoryWorkerTask *self, WorkerTask *worker);
  // The outcome after a body without error; NULL: the task completes.
  void (*outcome)(DirectoryWorkerTask *self);
};

// Declared ahead because Self needs the lookup, while the table behind it can only be defined
// after the step functions it lists.
const WorkerKind *KindOf(uint32_t class_id);

DirectoryWorkerTask *Self(void *user) {
  auto *self = static_cast<DirectoryWorkerTask *>(user);
  KVT_CHECK_POINTER(self);
  // The class check of the handler's own type (any other id ends the process).
  KVT_CHECK_POINTER(KindOf(self->header.ClassId));
  return static_cast<DirectoryWorkerTask *>(TaskLib_CheckHandler(self, self->header.ClassId));
}

// A path argument into its buffer; a value too long for it is unusable.
bool ReadPath(DirectoryWorkerTask *self, WorkerTask *worker, const char *name, char *out) {
  if (!WorkerTask_RequireArg(worker, name)) return false;
  if (Task_GetArgString(self->task, name, out, DIRECTORYTASK_PATH_SIZE)) return true;
  Task_Log(self->task, "%s argument is too long", name);
  WorkerTask_SetError(worker, "Task_Error_InvalidArg");
  return false;
}

bool ReadFlag(Task *task, const char *name, bool fallback) {
  bool value = fallback;
  if (Task_HasArg(task, name)) Task_GetArgBool(task, name, &value);
  return value;
}

// The guard against an erase or move of everything: refused before any thread.
bool RefuseProtected(DirectoryWorkerTask *self, WorkerTask *worker, const char *path) {
  // An empty path or one that cannot be resolved counts as protected too, so it is refused here
  // with the same error.
  if (!DirectoryTask_IsProtectedPath(path)) return false;
  Task_Log(self->task, "Refusing to act on (%s)", path);
  WorkerTask_SetError(worker, kAccessInvalid);
  return true;
}

// -- DirectoryCreate

bool CreateStart(DirectoryWorkerTask *self, WorkerTask *worker) {
  if (!ReadPath(self, worker, "path", self->path)) return false;
  Task_Log(self->task, "Creating directory (%s)", self->path);
  return true;
}

void CreateRun(DirectoryWorkerTask *self, WorkerTask *worker) {
  // An existing directory counts as success, so the task can be run again without an error.
  if (File_IsDirectory(self->path)) return;
  uint32_t error = 0;
  if (!File_CreateDirectory(self->path, false, &error)) SetPlatformError(worker, error);
}

// -- DirectoryCopy and DirectoryMove

// A tree copied or moved into itself would chase its own copy.
bool RefuseOwnSubtree(DirectoryWorkerTask *self, WorkerTask *worker) {
  // The same path counts as inside: /a to /a and /a to /a/b are refused, while /a to /ab passes.
  if (!DirectoryTask_IsWithin(self->target, self->path)) return false;
  Task_Log(self->task, "Target (%s) lies inside the source (%s)", self->target, self->path);
  WorkerTask_SetError(worker, kAccessInvalid);
  return true;
}

bool CopyStart(DirectoryWorkerTask *self, WorkerTask *worker) {
  if (!ReadPath(self, worker, "sourcePath", self->path) ||
      !ReadPath(self, worker, "targetPath", self->target))
    return false;
  // Both flags default to true, so a copy with only the two paths takes in subfolders and
  // overwrites.
  self->recurse = ReadFlag(self->task, "recurse", true);
  self->overwrite = ReadFlag(self->task, "overwrite", true);
  Task_Log(self->task, "Copying directory (%s -> %s)", self->path, self->target);
  return !RefuseOwnSubtree(self, worker);
}

void CopyRun(DirectoryWorkerTask *self, WorkerTask *worker) {
  // Cleared first, so that a code left over from an earlier call is not reported as the reason for
  // this failure.
  Platform_SetLastError(0);
  if (!File_CopyDirectory(self->path, self->target, self->overwrite, self->recurse))
    SetPlatformError(worker, Platform_GetLastError());
}

bool MoveStart(DirectoryWorkerTask *self, WorkerTask *worker) {
  if (!ReadPath(self, worker, "sourcePath", self->path) ||
      !ReadPath(self, worker, "targetPath", self->target))
    return false;
  Task_Log(self->task, "Moving directory (%s -> %s)", self->path, self->target);
  // Both ends are checked, and before the subtree test, so a protected source is logged as such
  // and not as a nesting problem.
  if (RefuseProtected(self, worker, self->path) || RefuseProtected(self, worker, self->target))
    return false;
  return !RefuseOwnSubtree(self, worker);
}

void MoveRun(DirectoryWorkerTask *self, WorkerTask *worker) {
  // An existing target directory is left alone: nothing is moved and no error is set, and answer
  // tells MoveOutcome to log the reason.
  if (File_IsDirectory(self->target)) {
    self->answer = true; // logged on the main thread
    return;
  }
  Platform_SetLastError(0);
  if (!File_MoveDirectory(self->path, self->target))
    SetPlatformError(worker, Platform_GetLastError());
}

void MoveOutcome(DirectoryWorkerTask *self) {
  if (self->answer) Task_Log(self->task, "Target directory already exists");
  Task_Complete(self->task, nullptr);
}

// -- DirectoryDelete

bool DeleteStart(DirectoryWorkerTask *self, WorkerTask *worker) {
  if (!ReadPath(self, worker, "path", self->path)) return false;
  self->fail_if_missing = ReadFlag(self->task, "failIfMissing", false);
  self->only_if_empty = ReadFlag(self->task, "onlyIfEmpty", false);
  Task_Log(self->task, "Erasing directory %s(%s)", self->only_if_empty ? "if empty " : "",
           self->path);
  // Refusing comes after the log line, so the log shows which erase was asked for before it shows
  // the refusal.
  return !RefuseProtected(self, worker, self->path);
}

void DeleteRun(DirectoryWorkerTask *self, WorkerTask *worker) {
  // A missing directory is an error only with failIfMissing; otherwise the wanted state already
  // holds and the task completes normally.
  if (!File_IsDirectory(self->path)) {
    if (self->fail_if_missing) WorkerTask_SetError(worker, kAccessInvalid);
    return;
  }
  if (self->only_if_empty && !File_IsDirectoryEmpty(self->path, true)) {
    self->answer = true; // "not empty", logged on the main thread
    return;
  }
  uint32_t error = 0;
  if (!File_ErasePath(self->path, kEraseAttempts, &error)) SetPlatformError(worker, error);
}

void DeleteOutcome(DirectoryWorkerTask *self) {
  if (self->answer) Task_Log(self->task, "Directory is not empty");
  Task_Complete(self->task, nullptr);
}

// -- DirectoryExists and DirectoryIsEmpty

bool ExistsStart(DirectoryWorkerTask *self, WorkerTask *worker) {
  if (!ReadPath(self, worker, "path", self->path)) return false;
  Task_Log(self->task, "Checking if directory exists (%s)", self->path);
  return true;
}

void ExistsRun(DirectoryWorkerTask *self, WorkerTask *) { self->answer = File_IsDirectory(self->path); }

// Here answer chooses the action, unlike in the move and delete tasks, where it only marks a
// reason to log.
void ExistsOutcome(DirectoryWorkerTask *self) {
  Task_RunAction(self->task, self->answer ? "exists" : "missing", self, Task_CompleteCallback);
}

bool IsEmptyStart(DirectoryWorkerTask *self, WorkerTask *worker) {
  if (!ReadPath(self, worker, "path", self->path)) return false;
  self->fail_if_missing = ReadFlag(self->task, "failIfMissing", false);
  Task_Log(self->task, "Checking if directory is empty (%s)", self->path);
  return true;
}

void IsEmptyRun(DirectoryWorkerTask *self, WorkerTask *worker) {
  if (File_IsDirectory(self->path)) {
    self->answer = File_IsDirectoryEmpty(self->path, true);
    return;
  }
  // A missing directory holds nothing.
  if (self->fail_if_missing) WorkerTask_SetError(worker, kAccessInvalid);
  // Also set when the error above was recorded, but then it has no effect: OnWorkerComplete looks
  // at the error first and never reaches IsEmptyOutcome.
  self->answer = true;
}

void IsEmptyOutcome(DirectoryWorkerTask *self) {
  Task_RunAction(self->task, self->answer ? "empty" : "notEmpty", self, Task_CompleteCallback);
}

// -- DiskSpaceCheck

bool SpaceStart(DirectoryWorkerTask *self, WorkerTask *worker) {
  if (!WorkerTask_RequireArg(worker, "requiredBytes")) return false;
  if (!Task_GetArgNumber(self->task, "requiredBytes", &self->required_bytes)) {
    Task_Log(self->task, "requiredBytes argument is not numeric");
    WorkerTask_SetError(worker, "Task_Error_InvalidArg");
    return false;
  }
  // Without a path argument the volume that holds the program's own module directory is measured.
  if (Task_HasArg(self->task, "path")) {
    if (!ReadPath(self, worker, "path", self->path)) return false;
  } else if (!Platform_GetModuleDirectory(nullptr, self->path, sizeof(self->path))) {
    SetPlatformError(worker, Platform_GetLastError());
    return false;
  }
  Task_Log(self->task, "Checking free disk space (%s)", self->path);
  Task_Log(self->task, "Required bytes (%.2f)", self->required_bytes);
  return true;
}

void SpaceRun(DirectoryWorkerTask *self, WorkerTask *worker) {
  // The volume of the folder itself, also for a path without a trailing separator.
  char folder[DIRECTORYTASK_PATH_SIZE + 1];
  // The path can fill its buffer up to the terminator, and the added slash needs one byte more,
  // hence the + 1 in the size of folder.
  String_Format(folder, sizeof(folder), "%s/", self->path);
  char expanded[DIRECTORYTASK_PATH_SIZE + 1];
  if (!Path_Expand(folder, expanded, sizeof(expanded))) {
    SetPlatformError(worker, PLATFORM_ERROR_FILENAME_EXCED_RANGE);
    return;
  }
  if (!Platform_GetDiskFreeBytes(expanded, &self->free_bytes))
    SetPlatformError(worker, Platform_GetLastError());
}

void SpaceOutcome(DirectoryWorkerTask *self) {
  Task_Log(self->task, "Free bytes (%lli)", static_cast<long long>(self->free_bytes));
  // Equality is enough: with 1000 bytes free, a requirement of 1000 runs "enough" and one of 1001
  // runs "notEnough". The free count is converted to double because requiredBytes is read as one
  // and may have a fraction.
  bool enough = !(self->required_bytes > static_cast<double>(self->free_bytes));
  Task_RunAction(self->task, enough ? "enough" : "notEnough", self, Task_CompleteCallback);
}

// One row for each class id that CreateWorkerType is called with. A new worker type needs its row
// here, or Self ends the process at its null check. A null outcome means that success has nothing
// to decide.
const WorkerKind kKinds[] = {
    {DIRECTORYCREATETASK_CLASS_ID, CreateStart, CreateRun, nullptr},
    {DIRECTORYCOPYTASK_CLASS_ID, CopyStart, CopyRun, nullptr},
    {DIRECTORYMOVETASK_CLASS_ID, MoveStart, MoveRun, MoveOutcome},
    {DIRECTORYDELETETASK_CLASS_ID, DeleteStart, DeleteRun, DeleteOutcome},
    {DIRECTORYEXISTSTASK_CLASS_ID, ExistsStart, ExistsRun, ExistsOutcome},
    {DIRECTORYISEMPTYTASK_CLASS_ID, IsEmptyStart, IsEmptyRun, IsEmptyOutcome},
    {DISKSPACECHECKTASK_CLASS_ID, SpaceStart, SpaceRun, SpaceOutcome},
};

const WorkerKind *KindOf(uint32_t class_id) {
  for (const WorkerKind &kind : kKinds)
    if (kind.class_id == class_id) return &kind;
  return nullptr;
}

// Clears the findings of an earlier run. MoveRun and DeleteRun set answer only in their special
// case, so a stale true would make the outcome log a reason that does not apply.
bool OnWorkerStart(WorkerTask *worker, void *user) {
  DirectoryWorkerTask *self = Self(user);
  self->answer = false;
  self->free_bytes = 0;
  return KindOf(self->header.ClassId)->start(self, worker);
}

// Called on the worker's thread. While the body runs, self must stay alive, which the join in
// DirectoryWorkerTask_Delete ensures.
void OnWorkerRun(WorkerTask *worker, void *user) {
  DirectoryWorkerTask *self = static_cast<DirectoryWorkerTask *>(user);
  KindOf(self->header.ClassId)->run(self, worker);
}

// The operations cannot be stopped half-way: the task completes when the body returns.
bool OnWorkerCancel(WorkerTask *, void *user) {
  Task_AddError(Self(user)->task, "Task_Error_Cancelled");
  return true;
}

// The order of the tests matters. After a cancel, OnWorkerCancel has already added its error, so
// the worker's own error is not added as well; an outcome step runs only when neither a cancel nor
// an error is present.
void OnWorkerComplete(WorkerTask *worker, void *user) {
  DirectoryWorkerTask *self = Self(user);
  if (Task_IsCancelled(self->task)) {
    Task_Complete(self->task, nullptr);
    return;
  }
  if (WorkerTask_HasError(worker)) {
    Task_AddError(self->task, WorkerTask_GetError(worker));
    Task_Complete(self->task, nullptr);
    return;
  }
  const WorkerKind *kind = KindOf(self->header.ClassId);
  if (kind->outcome != nullptr)
    kind->outcome(self);
  else
    Task_Complete(self->task, nullptr);
}

// The start callback is null because this handler does not react to the task start itself: the
// worker is tied to the task and calls back into the four functions set here, each with self as
// user.
void *CreateWorkerType(Task *task, uint32_t class_id) {
  auto *self = static_cast<DirectoryWorkerTask *>(TaskLib_CreateHandler(
      sizeof(DirectoryWorkerTask), class_id, DirectoryWorkerTask_Delete, task, nullptr, kModule,
      __LINE__));
  self->worker = WorkerTask_Create();
  WorkerTask_SetTask(self->worker, task);
  WorkerTask_SetStartCallback(self->worker, self, OnWorkerStart);
  WorkerTask_SetRunCallback(self->worker, self, OnWorkerRun);
  WorkerTask_SetCancelCallback(self->worker, self, OnWorkerCancel);
  WorkerTask_SetCompleteCallback(self->worker, self, OnWorkerComplete);
  return self;
}

} // namespace

void *DirectoryCreateTask_Create(Task *task) {
  return CreateWorkerType(task, DIRECTORYCREATETASK_CLASS_ID);
}
void *DirectoryCopyTask_Create(Task *task) { return CreateWorkerType(task, DIRECTORYCOPYTASK_CLASS_ID); }
void *DirectoryMoveTask_Create(Task *task) { return CreateWorkerType(task, DIRECTORYMOVETASK_CLASS_ID); }
void *DirectoryDeleteTask_Create(Task *task) {
  return CreateWorkerType(task, DIRECTORYDELETETASK_CLASS_ID);
}
void *DirectoryExistsTask_Create(Task *task) {
  return CreateWorkerType(task, DIRECTORYEXISTSTASK_CLASS_ID);
}
void *DirectoryIsEmptyTask_Create(Task *task) {
  return CreateWorkerType(task, DIRECTORYISEMPTYTASK_CLASS_ID);
}
void *DiskSpaceCheckTask_Create(Task *task) { return CreateWorkerType(task, DISKSPACECHECKTASK_CLASS_ID); }

// Joining comes first, since a run body still at work reads the paths and writes the answer in
// self. The null callback matches the one given at creation.
void DirectoryWorkerTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  DirectoryWorkerTask *self = Self(*static_cast<DirectoryWorkerTask **>(handler_address));
  WorkerTask_Join(self->worker);
  WorkerTask_Release(&self->worker);
  TaskLib_DeleteHandler(handler_address, self->header.ClassId, nullptr);
}

// ---- Protected paths ---------------------------------------------------------------------

namespace {

// The resolved form of a path as the file layer reads it; false when it
// cannot be formed (an empty or cut path among them).
bool Resolve(const char *path, char *out, int32_t size) {
  char expanded[DIRECTORYTASK_PATH_SIZE];
  if (path[0] == '\0' || !Path_Expand(path, expanded, sizeof(expanded)) || expanded[0] == '\0')
    return false;
  // A relative path is read against the current folder, as the file layer does.
  char absolute[DIRECTORYTASK_PATH_SIZE * 2];
  // With the current folder /srv/app, "data" becomes "/srv/app/data". The buffer of twice the path
  // size holds the longest case exactly: two full texts, the slash between them and the
  // terminator.
  if (expanded[0] != '/') {
    char current[DIRECTORYTASK_PATH_SIZE];
    if (!Platform_GetCurrentDirectory(current, sizeof(current))) return false;
    String_Format(absolute, sizeof(absolute), "%s/%s", current, expanded);
    if (!Path_Normalize(absolute, sizeof(absolute), false)) return false;
  } else {
    String_Copy(absolute, expanded, sizeof(absolute));
    if (!Path_Normalize(absolute, sizeof(absolute), false)) return false;
  }
  // The root may come out of the normalizing as an empty text, so it is written back as "/" before
  // it is resolved.
  if (absolute[0] == '\0') String_Copy(absolute, "/", sizeof(absolute));
  return Platform_ResolvePath(absolute, out, size);
}

// inner equals outer or lies below it; both resolved.
bool IsBelowOrSame(const char *inner, const char *outer) {
  size_t length = strlen(outer);
  // The root needs its own case: in "/a" the character after the matched "/" is 'a', which the
  // boundary test below would reject.
  if (length == 1 && outer[0] == '/') return true;
  return strncmp(inner, outer, length) == 0 && (inner[length] == '\0' || inner[length] == '/');
}

} // namespace

// Protects the root, the home folder and the folders above it. With the home folder /home/u, both
// "/home/u" and "/home" are protected, but "/home/u/docs" is not, because home does not lie below
// it.
bool DirectoryTask_IsProtectedPath(const char *path) {
  KVT_CHECK_POINTER(path);
  char resolved[DIRECTORYTASK_PATH_SIZE * 2];
  // What cannot be read as a path is not acted on either.
  if (!Resolve(path, resolved, sizeof(resolved))) return true;
  if (strcmp(resolved, "/") == 0) return true;
  char home[DIRECTORYTASK_PATH_SIZE * 2];
  return Resolve("~", home, sizeof(home)) && IsBelowOrSame(home, resolved);
}

// Both paths are resolved before the comparison, so different spellings of one place compare
// alike. If either cannot be resolved the answer is false, whereas DirectoryTask_IsProtectedPath
// answers true in that case.
bool DirectoryTask_IsWithin(const char *inner, const char *outer) {
  KVT_CHECK_POINTER(inner);
  KVT_CHECK_POINTER(outer);
  char a[DIRECTORYTASK_PATH_SIZE * 2];
  char b[DIRECTORYTASK_PATH_SIZE * 2];
  return Resolve(inner, a, sizeof(a)) && Resolve(outer, b, sizeof(b)) && IsBelowOrSame(a, b);
}

// ---- DirectoryIsWritable -------------------------------------------------------------------

void *DirectoryIsWritableTask_Create(Task *task) {
  return TASKLIB_CREATE(DirectoryIsWritableTask, DIRECTORYISWRITABLETASK_CLASS_ID,
                        DirectoryIsWritableTask_Delete, task, DirectoryIsWritableTask_OnTaskStart);
}

void DirectoryIsWritableTask_Delete(void *handler_address) {
  TaskLib_DeleteHandler(handler_address, DIRECTORYISWRITABLETASK_CLASS_ID,
                        DirectoryIsWritableTask_OnTaskStart);
}

namespace {

// Works on a copy because the macros are expanded in place. If the text or its expansion does not
// fit, the original text is logged and the path counts as not writable.
bool TestWritable(DirectoryIsWritableTask *self, const char *text) {
  char path[DIRECTORYTASK_PATH_SIZE];
  // A path that does not fit is never tested as a shorter one.
  if (String_Copy(path, text, sizeof(path)) >= static_cast<int32_t>(sizeof(path)) ||
      !Task_ExpandMacros(self->task, path, sizeof(path))) {
    Task_Log(self->task, "Checking if directory is writable (%s)", text);
    return false;
  }
  Task_Log(self->task, "Checking if directory is writable (%s)", path);
  char expanded[DIRECTORYTASK_PATH_SIZE];
  if (!Path_Expand(path, expanded, sizeof(expanded))) return false;
  return Platform_HasFileAccess(expanded, kAccessAddFile, self->recurse);
}

} // namespace

// path may be a list or a single text. A list gives "writable" only if each element passes, and
// the test stops at the first that fails; an empty list falls through to the text form.
bool DirectoryIsWritableTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                         Dictionary *) {
  auto *self = TaskLib_As<DirectoryIsWritableTask>(user, DIRECTORYISWRITABLETASK_CLASS_ID);
  Task *task = self->task;
  self->recurse = ReadFlag(task, "recurse", false);
  Task_ReportProgress(task, 0);
  bool writable = false;
  Dictionary *list = nullptr;
  const char *text = nullptr;
  if (Dictionary_GetList(Task_GetArgs(task), "path", &list) && Dictionary_GetCount(list) > 0) {
    int32_t count = Dictionary_GetCount(list);
    int32_t index = 0;
    writable = true;
    DictionaryItem *item = nullptr;
    for (Dictionary_GetFirstItem(list, &item); item != nullptr;
         Dictionary_ItemGetNext(list, item, &item), index++) {
      const char *element = nullptr;
      // An element without a text form is tested as an empty path and not skipped, so it still has
      // a say in the result.
      if (!Dictionary_ItemGetText(list, item, &element, nullptr)) element = "";
      if (!TestWritable(self, element)) {
        writable = false;
        Task_ReportProgress(task, 0);
        break;
      }
      // With four elements, passing the second reports (1 + 1) / 4 = 0.5.
      Task_ReportProgress(task, static_cast<double>(index + 1) / count);
    }
  } else if (Task_GetArgText(task, "path", &text)) {
    writable = TestWritable(self, text);
  } else {
    Task_Log(task, "path argument not defined");
    Task_AddError(task, "Task_Error_MissingArg");
  }
  // Covers the missing argument above, so that neither "writable" nor "notWritable" runs after an
  // error.
  if (Task_GetErrorCount(task) > 0) {
    Task_Complete(task, nullptr);
    return true;
  }
  Task_ReportProgress(task, 1);
  Task_RunAction(task, writable ? "writable" : "notWritable", self, Task_CompleteCallback);
  return true;
}

// ---- DirectoryList -------------------------------------------------------------------------

namespace {

// Closes the listing before completing the task, so no open folder is held while whatever follows
// the completion runs.
void ListComplete(DirectoryListTask *self, Dictionary *result) {
  DirectoryList_Close(self->list);
  Task_Complete(self->task, result);
}

void ListFillStatus(DirectoryListTask *self) {
  DirectoryList *list = self->list;
  const char *name = DirectoryList_GetName(list);
  bool directory = DirectoryList_IsDirectory(list);
  char path[DIRECTORYTASK_PATH_SIZE * 2];
  // Joined without a separator, so self->directory has to end with one. Directories also get a
  // trailing separator in "path", which tells them apart from files.
  String_Format(path, sizeof(path), "%s%s", self->directory, name);
  Path_NormalizeEx(path, sizeof(path), directory ? static_cast<uint32_t>(PATH_ENSURE_TRAILING) : 0u);
  // A single dictionary serves the whole listing. Clearing it keeps values of the previous entry
  // out of this one.
  Dictionary *status = self->entry_status;
  Dictionary_Clear(status);
  Dictionary_SetString(status, "directory", self->directory);
  Dictionary_SetString(status, "path", path);
  Dictionary_SetString(status, "name", name);
  Dictionary_SetFloat64(status, "modifiedTime", DirectoryList_GetModifiedTime(list));
  Dictionary_SetFloat64(status, "creationTime", DirectoryList_GetCreationTime(list));
  Dictionary_SetInt64(status, "size", static_cast<int64_t>(DirectoryList_GetSize(list)));
  Dictionary_SetBoolean(status, "hidden", DirectoryList_IsHidden(list));
  Dictionary_SetBoolean(status, "readOnly", DirectoryList_IsReadOnly(list));
  Dictionary_SetBoolean(status, "symLink", DirectoryList_IsSymlink(list));
}

bool ListSkips(DirectoryListTask *self) {
  DirectoryList *list = self->list;
  // Tested before the flags, so the dot entries are left out whatever skipHidden says.
  if (DirectoryList_IsDotEntry(list)) return true;
  if (self->skip_hidden && DirectoryList_IsHidden(list)) return true;
  return self->skip_read_only && DirectoryList_IsReadOnly(list);
}

bool ListOnBranchDone(Task *task, void *user, Dictionary *result);

// Entries without a branch pass in this loop; an entry with one leaves it,
// and its branch's end comes back through a posted step, so neither way
// deepens the stack.
void ListRun(DirectoryListTask *self, bool advance) {
  Task *task = self->task;
  for (;; advance = true) {
    if (advance && !DirectoryList_Next(self->list)) {
      // The listing ends with the result of the last branch that ran, or with null if no entry had
      // one.
      ListComplete(self, self->last_result);
      return;
    }
    if (ListSkips(self)) continue;
    ListFillStatus(self);
    Task_ReportStatus(task, self->entry_status);
    const char *branch = DirectoryList_IsDirectory(self->list) ? "forEachDirectory" : "forEachFile";
    if (!Task_HasArg(task, branch)) continue;
    Task_RunAction(task, branch, self, ListOnBranchDone);
    // Nothing touches self after the branch is started; ListOnBranchDone decides whether the walk
    // goes on.
    return;
  }
}

void ListOnNextStep(void *context, void *) {
  auto *self = TaskLib_As<DirectoryListTask>(context, DIRECTORYLISTTASK_CLASS_ID);
  // A cancel completed the task while its branch ran.
  if (Task_IsComplete(self->task)) return;
  // The entry whose branch has just ended was already handled, so the walk moves to the next one.
  ListRun(self, true);
}

bool ListOnBranchDone(Task *task, void *user, Dictionary *result) {
  auto *self = TaskLib_As<DirectoryListTask>(user, DIRECTORYLISTTASK_CLASS_ID);
  if (self->last_result != nullptr) Dictionary_Release(&self->last_result);
  bool successful = false;
  if (result != nullptr) {
    // Takes its own reference, because the result is still needed when the last entry has passed,
    // after this callback has returned.
    self->last_result = Dictionary_AddRef(result);
    if (Task_IsVerbose(task)) Dictionary_Dump(result);
    Dictionary_GetBoolean(result, "successful", &successful);
  }
  // The walk goes on only after a result with "successful" set to true and with no errors on the
  // task. A null result or one without that key ends the listing at this entry.
  if (!successful || Task_GetErrorCount(task) > 0) {
    ListComplete(self, result);
    return true;
  }
  // Posted with self as its context, which is how DirectoryListTask_Delete finds the event and
  // withdraws it.
  EventQueue_Post(nullptr, self, nullptr, 0, ListOnNextStep, kModule, __LINE__);
  return true;
}

} // namespace

void *DirectoryListTask_Create(Task *task) {
  auto *self = TASKLIB_CREATE(DirectoryListTask, DIRECTORYLISTTASK_CLASS_ID,
                              DirectoryListTask_Delete, task, DirectoryListTask_OnTaskStart);
  self->list = DirectoryList_Create();
  self->entry_status = Dictionary_Create();
  return self;
}

void DirectoryListTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  auto *self = TaskLib_As<DirectoryListTask>(*static_cast<void **>(handler_address),
                                             DIRECTORYLISTTASK_CLASS_ID);
  // Must come before anything is released: a step still in the queue would otherwise call
  // ListOnNextStep with a freed handler.
  EventQueue_Cancel(nullptr, self);
  Dictionary_Release(&self->entry_status);
  if (self->last_result != nullptr) Dictionary_Release(&self->last_result);
  DirectoryList_Delete(&self->list);
  TaskLib_DeleteHandler(handler_address, DIRECTORYLISTTASK_CLASS_ID, DirectoryListTask_OnTaskStart);
}

bool DirectoryListTask_OnTaskStart(void *user, const char *, const char *, const char *,
                                   Dictionary *) {
  auto *self = TaskLib_As<DirectoryListTask>(user, DIRECTORYLISTTASK_CLASS_ID);
  Task *task = self->task;
  // A result kept from an earlier start must not be handed on as the outcome of this one.
  if (self->last_result != nullptr) Dictionary_Release(&self->last_result);
  if (!Task_HasArg(task, "path")) {
    TaskLib_FailMissing(task, "path");
    return true;
  }
  if (!Task_GetArgString(task, "path", self->path, sizeof(self->path))) {
    Task_Log(task, "path argument is too long");
    TaskLib_Fail(task, "Task_Error_InvalidArg");
    return true;
  }
  // Hidden entries are left out unless asked for, while read-only entries are listed unless
  // excluded.
  self->skip_hidden = ReadFlag(task, "skipHidden", true);
  self->skip_read_only = ReadFlag(task, "skipReadOnly", false);
  Path_GetDirectory(self->path, self->directory, sizeof(self->directory));
  DirectoryList_SetVerbose(self->list, Task_IsVerbose(task));
  // A '*' anywhere in the path makes it a pattern, also one in a folder name.
  bool pattern = strchr(self->path, '*') != nullptr;
  // A folder that cannot be listed has no entries to run branches for.
  if (!DirectoryList_First(self->list, pattern, self->path)) {
    Task_Complete(task, nullptr);
    return true;
  }
  ListRun(self, false);
  return true;
}
