// The "Unzip" task type: extracts a zip archive, or its entries that match a
// wildcard, into a folder. The extraction runs in the body of a WorkerTask
// over the zip layer's checked extractor; the entry being written and the
// overall progress reach the task as status, at most once a second each.
#pragma once

#include <cstdint>

#include "workflow/tasklib.h"

struct WorkerTask;
struct MeterRW;

enum : uint32_t {
  UNZIPTASK_CLASS_ID = 0xe7fda502,
};

enum : int32_t {
  UNZIPTASK_PATH_SIZE = 1024,
  UNZIPTASK_PASSWORD_SIZE = 120,
  // How often the extractor reports progress within one entry.
  UNZIPTASK_PROGRESS_INTERVAL_MS = 750,
};

struct UnzipTask {
  ClassObject header;
  Task *task;
  WorkerTask *worker;
  MeterRW *meter;
  Dictionary *entry_status;
  Dictionary *progress_status;
  int64_t done_bytes;
  int64_t total_bytes;
  char path[UNZIPTASK_PATH_SIZE];
  char path_in_zip[UNZIPTASK_PATH_SIZE];
  char output_directory[UNZIPTASK_PATH_SIZE];
  char password[UNZIPTASK_PASSWORD_SIZE];
  double next_entry_report;
  double next_progress_report;
  volatile int32_t cancel_flag;
  bool verbose; // per-entry log lines only for a verbose task: each line is a synced write
  int64_t entry_position;
  int64_t stream_position; // compressed bytes of the archive counted so far
  int64_t stream_base;     // compressed bytes of the entries finished so far
  // The entry status waiting for the main thread, under status_lock.
  volatile int32_t status_lock;
  char status_entry[UNZIPTASK_PATH_SIZE];
  char status_output[UNZIPTASK_PATH_SIZE * 2];
};

struct ZipEntryInfo;

void *UnzipTask_Create(Task *task);
void UnzipTask_Delete(void *handler_address);
// The worker's callbacks: start, cancel and complete on the main thread, the
// body on the worker thread.
bool UnzipTask_OnStart(WorkerTask *worker, void *user);
void UnzipTask_Run(WorkerTask *worker, void *user);
bool UnzipTask_OnCancel(WorkerTask *worker, void *user);
void UnzipTask_OnComplete(WorkerTask *worker, void *user);
// The extractor's callbacks (worker thread): false stops the extraction.
bool UnzipTask_OnEntry(void *user, const ZipEntryInfo *info, const char *output_path);
bool UnzipTask_OnProgress(void *user, const ZipEntryInfo *info, int64_t position);
