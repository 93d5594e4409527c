/*
 * Extracts the matching entries of a ZIP archive on a worker thread while the main thread reports
 * to the task. UnzipTask_OnStart copies the arguments and resets the counters, then UnzipTask_Run
 * measures and extracts. The reader's callbacks keep the byte counts, post status events at most
 * once a second and poll the cancel flag. Entry names cross threads in buffers under a lock;
 * progress figures travel as event data. UnzipTask_OnComplete moves the worker's error to the task
 * and completes it.
 */
#include "workflow/unzipt.h"

#include <cstring>

#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/meter.h"
#include "core/str.h"
#include "core/zipfs.h"
#include "workflow/workert.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "workflow/unzipt";

namespace {

// Seconds between two publications of the entry status and of the progress.
constexpr double kReportSpacing = 1.0;

UnzipTask *Self(void *user) { return TaskLib_As<UnzipTask>(user, UNZIPTASK_CLASS_ID); }

// Swapping 1 for 1 never changes the flag; it is an atomic read, as the call returns the previous
// value.
bool IsCancelled(UnzipTask *self) { return Platform_CAS(&self->cancel_flag, 1, 1) != 0; }

// The entry status crosses threads under a small lock: the worker leaves the
// latest one, the main thread takes it.
void LockStatus(UnzipTask *self) {
  // Spins until the previous value was 0, meaning this thread took the lock. It never sleeps, so
  // hold the lock only for short copies.
  while (Platform_CAS(&self->status_lock, 1, 0) != 0) {
  }
}
void UnlockStatus(UnzipTask *self) { Platform_CAS(&self->status_lock, 0, 1); }

// Reports whatever entry is newest when the event runs, which may be later than the one that
// posted it.
void PublishEntry(void *context, void *) {
  UnzipTask *self = Self(context);
  LockStatus(self);
  Dictionary_Clear(self->entry_status);
  Dictionary_SetString(self->entry_status, "pathInZip", self->status_entry);
  Dictionary_SetString(self->entry_status, "outputPath", self->status_output);
  UnlockStatus(self);
  // Reported after the unlock, so the worker does not spin while the status is handled. The worker
  // never touches this dictionary.
  Task_ReportStatus(self->task, self->entry_status);
}

// Travels as event data, so the worker's live counters need no lock.
struct ProgressRecord {
  double progress;
  int64_t read_rate;
  int64_t write_rate;
};

void PublishProgress(void *context, void *data) {
  UnzipTask *self = Self(context);
  ProgressRecord record;
  memcpy(&record, data, sizeof(record));
  Dictionary_Clear(self->progress_status);
  Dictionary_SetInt64(self->progress_status, "localReadSpeed", record.read_rate);
  Dictionary_SetInt64(self->progress_status, "localWriteSpeed", record.write_rate);
  Dictionary_SetFloat64(self->progress_status, "progress", record.progress);
  Task_ReportStatus(self->task, self->progress_status);
}

} // namespace

// ---- The reader's callbacks (worker thread) --------------------------------------------------

bool UnzipTask_OnEntry(void *user, const ZipEntryInfo *info, const char *output_path) {
  auto *self = static_cast<UnzipTask *>(user);
  if (self->verbose) KVT_LOG(LOG_DEBUG, 0, "Extracting %s -> %s", info->name, output_path);
  double now = Time_GetMonotonicSeconds();
  // The time starts at 0, so the first entry is published at once; others that begin within the
  // next second are not shown.
  if (now >= self->next_entry_report) {
    LockStatus(self);
    String_Copy(self->status_entry, info->name, sizeof(self->status_entry));
    String_Copy(self->status_output, output_path, sizeof(self->status_output));
    UnlockStatus(self);
    EventQueue_Post(nullptr, self, nullptr, 0, PublishEntry, kModule, __LINE__);
    self->next_entry_report = now + kReportSpacing;
  }
  self->entry_position = 0;
  return !IsCancelled(self);
}

// Turns a position within an entry into meter deltas and overall progress. For an entry of 1000
// bytes packed into 400, position 250 counts as 100 bytes read. At position 1000 the full 400 go
// into stream_base and 1000 into done_bytes, so the end of an entry must be reported just once.
bool UnzipTask_OnProgress(void *user, const ZipEntryInfo *info, int64_t position) {
  auto *self = static_cast<UnzipTask *>(user);
  int64_t size = static_cast<int64_t>(info->size);
  int64_t compressed = static_cast<int64_t>(info->compressed_size);
  // Within an entry its compressed bytes are counted in step with its output.
  int64_t in = self->stream_base;
  // The product is formed as a double, so large sizes cannot overflow it. An empty entry skips the
  // division and is counted by the branch below.
  if (size > 0) in += static_cast<int64_t>(static_cast<double>(compressed) * position / size);
  if (position >= size) {
    self->stream_base += compressed;
    in = self->stream_base;
    self->done_bytes += size;
  }
  double file_fraction = size >= 1 ? static_cast<double>(position) / size : 0;
  // Only finished entries count. With entries of 300 and 700 bytes the value stays at 0.3 until
  // the second one ends, then becomes 1.
  double overall =
      self->total_bytes >= 1 ? static_cast<double>(self->done_bytes) / self->total_bytes : 0;
  // The meters take differences, so the previous positions are kept. Positions 250 and 1000 of
  // that entry report 100 and 300 bytes read, 250 and 750 written.
  MeterRW_ReportRead(self->meter, in - self->stream_position);
  MeterRW_ReportWrite(self->meter, position - self->entry_position);
  if (self->done_bytes == self->total_bytes) MeterRW_UpdateRate(self->meter);
  self->stream_position = in;
  // Back to 0 at the end of an entry, since the next one counts its output from the start.
  self->entry_position = position >= size ? 0 : position;
  if (self->verbose)
    KVT_LOG(LOG_DEBUG, 0, "Progress - File %02f Overall %.02f", file_fraction, overall);
  double now = Time_GetMonotonicSeconds();
  if (now >= self->next_progress_report) {
    ProgressRecord record{overall, 0, 0};
    MeterRW_GetRate(self->meter, &record.read_rate, &record.write_rate);
    EventQueue_Post(nullptr, self, &record, sizeof(record), PublishProgress, kModule, __LINE__);
    self->next_progress_report = now + kReportSpacing;
  }
  return !IsCancelled(self);
}

// ---- The worker's callbacks ------------------------------------------------------------------

bool UnzipTask_OnStart(WorkerTask *worker, void *user) {
  UnzipTask *self = Self(user);
  Task *task = self->task;
  if (!WorkerTask_RequireArg(worker, "path") || !WorkerTask_RequireArg(worker, "outputDirectory"))
    return false;
  Task_ReportProgress(task, 0);
  Task_ReportProgress(task, -1);
  bool fits = Task_GetArgString(task, "path", self->path, sizeof(self->path)) &&
              Task_GetArgString(task, "outputDirectory", self->output_directory,
                                sizeof(self->output_directory));
  if (!Task_HasArg(task, "pathInZip"))
    String_Copy(self->path_in_zip, "*", sizeof(self->path_in_zip));
  else
    fits = Task_GetArgString(task, "pathInZip", self->path_in_zip, sizeof(self->path_in_zip)) && fits;
  self->password[0] = '\0';
  if (Task_HasArg(task, "password"))
    fits = Task_GetArgString(task, "password", self->password, sizeof(self->password)) && fits;
  // A cut path or password is never used as a shorter one.
  if (!fits) {
    Task_Log(task, "Argument is too long");
    WorkerTask_SetError(worker, "Task_Error_InvalidArg");
    return false;
  }
  Task_Log(task, "Start - %s -> %s", self->path, self->output_directory);
  self->verbose = Task_IsVerbose(task);
  self->total_bytes = 0;
  self->done_bytes = 0;
  self->stream_base = 0;
  self->stream_position = 0;
  self->entry_position = 0;
  self->next_entry_report = 0;
  self->next_progress_report = 0;
  // Clears a cancel left from an earlier run; otherwise the first callback would stop the new one.
  Platform_CAS(&self->cancel_flag, 0, 1);
  return true;
}

// Runs on the worker thread and leaves its errors on the worker; the task hears of them in
// UnzipTask_OnComplete.
void UnzipTask_Run(WorkerTask *worker, void *user) {
  auto *self = static_cast<UnzipTask *>(user);
  self->total_bytes = 0;
  uint32_t error = 0;
  ZipArchive *archive = ZipArchive_Open(self->path, &error);
  if (archive == nullptr) {
    KVT_LOG(LOG_DEBUG, 0, "Unable to open archive %s [LE: %d]", self->path, error);
    WorkerTask_SetError(worker, "Unzip_Error_Open");
    return;
  }
  if (self->password[0] != '\0') ZipArchive_SetPassword(archive, self->password);
  int64_t count = 0;
  // Measured before extracting, because UnzipTask_OnProgress divides by total_bytes.
  ZipArchive_MeasureMatching(archive, self->path_in_zip, &count, &self->total_bytes);
  int32_t result = ZIP_EXTRACT_OK;
  if (count == 0) {
    // Nothing to extract counts as a failure of the extraction.
    KVT_LOG(LOG_DEBUG, 0, "No entry of %s matches %s", self->path, self->path_in_zip);
    result = ZIP_EXTRACT_DATA_ERROR;
  } else {
    ZipExtractOptions options{self->path_in_zip, self, UnzipTask_OnEntry, UnzipTask_OnProgress,
                              UNZIPTASK_PROGRESS_INTERVAL_MS};
    result = ZipArchive_ExtractMatching(archive, self->output_directory, &options, &error);
  }
  // Closed before the result is examined, so success and failure both release the archive.
  ZipArchive_Close(&archive);
  if (result != ZIP_EXTRACT_OK) {
    KVT_LOG(LOG_DEBUG, 0, "Extraction of %s failed (%d) [LE: %d]", self->path, result, error);
    WorkerTask_SetError(worker, "Unzip_Error_Extract");
  }
}

// Only raises the flag and does not wait: the worker notices it at its next entry or progress
// callback.
bool UnzipTask_OnCancel(WorkerTask *, void *user) {
  UnzipTask *self = Self(user);
  Task_AddError(self->task, "Task_Error_Cancelled");
  Platform_CAS(&self->cancel_flag, 1, 0);
  return true;
}

void UnzipTask_OnComplete(WorkerTask *worker, void *user) {
  UnzipTask *self = Self(user);
  // A cancelled task already got its error in UnzipTask_OnCancel, so an error the worker left
  // while stopping is not added.
  if (!Task_IsCancelled(self->task)) {
    if (WorkerTask_HasError(worker))
      Task_AddError(self->task, WorkerTask_GetError(worker));
    else
      Task_ReportProgress(self->task, 1);
  }
  Task_Complete(self->task, nullptr);
}

void *UnzipTask_Create(Task *task) {
  auto *self = static_cast<UnzipTask *>(TaskLib_CreateHandler(
      sizeof(UnzipTask), UNZIPTASK_CLASS_ID, UnzipTask_Delete, task, nullptr, kModule, __LINE__));
  self->worker = WorkerTask_Create();
  WorkerTask_SetTask(self->worker, task);
  WorkerTask_SetStartCallback(self->worker, self, UnzipTask_OnStart);
  WorkerTask_SetRunCallback(self->worker, self, UnzipTask_Run);
  WorkerTask_SetCancelCallback(self->worker, self, UnzipTask_OnCancel);
  WorkerTask_SetCompleteCallback(self->worker, self, UnzipTask_OnComplete);
  self->meter = MeterRW_Create();
  MeterRW *local = WorkflowApp_GetLocalMeter();
  // With a parent set, this task's traffic feeds the workflow's local meter; without one it counts
  // only here.
  if (local != nullptr) MeterRW_SetParent(self->meter, local);
  self->entry_status = Dictionary_Create();
  self->progress_status = Dictionary_Create();
  return self;
}

// The order matters. Joining first ensures the worker no longer uses the meter or posts events;
// cancelling then removes events already queued, which would otherwise run on released
// dictionaries. Only after that can the members and the handler go.
void UnzipTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  UnzipTask *self = Self(*static_cast<UnzipTask **>(handler_address));
  WorkerTask_Join(self->worker);
  WorkerTask_Release(&self->worker);
  EventQueue_Cancel(nullptr, self);
  MeterRW_Release(&self->meter);
  Dictionary_Release(&self->entry_status);
  Dictionary_Release(&self->progress_status);
  TaskLib_DeleteHandler(handler_address, UNZIPTASK_CLASS_ID, nullptr);
}
