// The "Download" task type: one URL into one file. A partial file is
// inspected first (HEAD, or GET abandoned after its headers) to decide
// whether it is complete, continued with a range or fetched again; failed
// attempts are retried after growing waits; the download may be paused,
// resumed and skipped while it runs, and publishes its status dictionary as
// ("Download","Status") about once a second.
//
// Everything runs on the main thread; the body is written by the transfer
// request's own file output on the I/O workers.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "workflow/task.h"

struct Dictionary;
struct WebRequest;

enum : uint32_t {
  DOWNLOADTASK_CLASS_ID = 0xd518cae0,
};

enum : int32_t {
  DOWNLOADTASK_URL_SIZE = 8192,
  DOWNLOADTASK_PATH_SIZE = 1024,
  DOWNLOADTASK_RATE_SAMPLES = 12,
  // The answer of an inspection that decided the attempt: go on with the
  // transfer as decided.
  DOWNLOADTASK_ERROR_RETRY = 991,
};

// The last rates, for the averages of the status.
struct DownloadRateRing {
  int64_t values[DOWNLOADTASK_RATE_SAMPLES];
  int64_t sum;
  int32_t position;
};

struct DownloadTask {
  ClassObject header;
  Task *task;                 // not counted: the task owns the handler
  WebRequest *request;        // the transfer ("download")
  WebRequest *inspector;      // the inspection ("downloadInspector"), or NULL
  int64_t total_bytes;        // negative: the server gave no length
  int64_t existing_bytes;     // bytes of the output file the attempt keeps
  char output_path[DOWNLOADTASK_PATH_SIZE];
  int32_t retry_count;
  double retry_max;           // negative: unlimited
  double retry_at;            // monotonic seconds; 0: no retry pending
  DownloadRateRing read_samples;
  DownloadRateRing write_samples;
  int32_t sample_count;       // -1: the next sample is dropped
  Dictionary *scratch;
  Dictionary *status;         // the last published status
  double next_status_time;
  double period_start;        // 0: none running
  double active_time;
  double pause_time;
  int64_t complete_bytes;
  char file_name[DOWNLOADTASK_PATH_SIZE];
  bool allow_skip;
  bool allow_head_request;
  bool paused;
  bool skipped;
  bool inspected;             // the attempt's resume decision is made
  bool range_resume;          // a range may continue the file in this attempt
  bool status_changed;
  bool resume_option;         // "allowResume" as applied to the transfer
  bool inspection_decided;    // a 2xx inspection answer was judged
  bool inspection_restart;    // ... and the file starts over
  bool observing_process;
};

void *DownloadTask_Create(Task *task);
void DownloadTask_Delete(void *handler_address);
bool DownloadTask_OnTaskStart(void *user, const char *type, const char *notification,
                              const char *sender, Dictionary *info);

// Ends the current inspection: the transfer request takes the inspection's
// error and is finished without transferring (the process step decides).
bool DownloadTask_OnInspected(DownloadTask *download, bool restart);
// One past the last byte of a valid Content-Range, else the announced
// length (negative when none).
int64_t DownloadTask_GetContentLength(WebRequest *request);
// Seconds before retry n (n >= 1): 15, 30, 60, ... at most 3840; 0 below 1.
double DownloadTask_RetryDelay(int32_t n);
// The name a URL gives its file: the last path segment, percent-decoded.
// False (out empty) when there is none or it could name anything but one
// entry of the output folder ("/", "\", NUL, "." or "..").
bool DownloadTask_GetUrlFileName(const char *url, char *out, int32_t size);

// Tests only: the real retry waits become the logged ones times factor.
bool DownloadTask_SetRetryWaitFactor(double factor);
