/*
 * Downloads a URL into a file as a workflow task, continuing partial files and retrying failed
 * attempts. DownloadTask_OnTaskStart prepares the request and begins an attempt;
 * DownloadTask_OnProcess then polls it and decides whether to end, begin again or wait. When the
 * output file already holds bytes, a second request, the inspector, first asks for the remote size
 * and date. Its verdict is written into the main request as an error code, so the same poll
 * handles it. A request leaves the shared pool before it is reset or deleted. Pause, resume and
 * skip arrive as notifications and act only while polling is on.
 */
#include "workflow/download.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/date.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/linux/clock.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/url.h"
#include "core/webget.h"
#include "core/webrequest.h"
#include "workflow/tasklib.h"
#include "workflow/taskwebrequest.h"
#include "workflow/workflowapp.h"

static const char kModule[] = "workflow/download";

namespace {

// Multiplies the wait before a retry; the delay in the log stays unscaled. With 0 a retry is due
// at the next poll.
double g_retry_wait_factor = 1.0;

#define ASSERT_MAIN_THREAD()                                                                 \
  KVT_ASSERT(Thread_GetMainId() == Thread_GetCurrentId(), "Function not on main thread")

bool OnPause(void *user, const char *, const char *, const char *, Dictionary *);
bool OnResume(void *user, const char *, const char *, const char *, Dictionary *);
bool OnSkip(void *user, const char *, const char *, const char *, Dictionary *);
bool OnStatus(void *user, const char *, const char *, const char *, Dictionary *);
bool OnTaskComplete(void *user, const char *, const char *, const char *, Dictionary *);
bool DownloadTask_OnProcess(void *user, const char *, const char *, const char *, Dictionary *);
bool DownloadTask_OnResponse(WebRequest *request, void *user, int32_t status);
bool DownloadInspector_OnResponse(WebRequest *request, void *user, int32_t status);
bool DownloadInspector_OnComplete(WebRequest *request, void *user);
bool DownloadTask_Begin(DownloadTask *download);

DownloadTask *As(void *user) { return TaskLib_As<DownloadTask>(user, DOWNLOADTASK_CLASS_ID); }

bool IsSuccessStatus(int32_t status) { return status >= 200 && status <= 299; }

// The getter answers false for an absent argument.
bool ArgBool(Task *task, const char *key, bool fallback) {
  bool value = false;
  return Task_GetArgBool(task, key, &value) ? value : fallback;
}

// The observers of the task's and the download's own notifications.
struct Hook {
  const char *type;
  const char *notification;
  bool own; // sender is the download itself, else its task
  NotificationObserverCallback fn;
};
// One table serves both adding and removing, so the two cannot drift apart. Pause, resume and skip
// may be sent to the task or to the download itself and end in the same functions.
const Hook kHooks[] = {
    {"Task", "Complete", false, OnTaskComplete}, {"Task", "Pause", false, OnPause},
    {"Task", "Resume", false, OnResume},         {"Task", "Skip", false, OnSkip},
    {"Download", "Pause", true, OnPause},        {"Download", "Resume", true, OnResume},
    {"Download", "Skip", true, OnSkip},          {"Download", "Status", true, OnStatus},
};

void Observe(DownloadTask *download, bool on) {
  for (const Hook &hook : kHooks) {
    const char *instance =
        hook.own ? download->header.InstanceId : download->task->header.InstanceId;
    if (on)
      NotificationCenter_AddInstanceObserver(hook.type, hook.notification, instance, download,
                                             hook.fn);
    else
      NotificationCenter_RemoveInstanceObserver(hook.type, hook.notification, instance, download,
                                                hook.fn);
  }
}

// Called through the three observers on download->status. DownloadTask_UpdateStatus reads the flag
// after its sync to tell whether there is anything to send.
void MarkChanged(DownloadTask *download) { download->status_changed = true; }
void OnStatusRemove(Dictionary *, DictionaryItem *, void *user, const char *) {
  MarkChanged(static_cast<DownloadTask *>(user));
}
void OnStatusKey(Dictionary *, DictionaryItem *, void *user, const char *, const char *) {
  MarkChanged(static_cast<DownloadTask *>(user));
}
void OnStatusValue(Dictionary *, DictionaryItem *, void *user, const char *, const char *,
                   int32_t) {
  MarkChanged(static_cast<DownloadTask *>(user));
}

// The flag pairs each add with one remove, so a repeated call changes nothing. OnPause, OnResume
// and OnSkip also read it to tell whether a run is going on.
void SetProcessObserver(DownloadTask *download, bool on) {
  if (download->observing_process == on) return;
  download->observing_process = on;
  const char *instance = download->task->header.InstanceId;
  if (on)
    NotificationCenter_AddProcessObserver(instance, download, DownloadTask_OnProcess);
  else
    NotificationCenter_RemoveProcessObserver(instance, download, DownloadTask_OnProcess);
}

// Goes before the reset or delete of a request that may still be in the pool, since the pool works
// with the same object. Null is accepted, as either request may not exist yet.
void TakeOutOfPool(WebRequest *request) {
  if (request != nullptr) WorkflowApp_RemoveWebRequest(request);
}

void DeleteInspector(DownloadTask *download) {
  if (download->inspector == nullptr) return;
  TakeOutOfPool(download->inspector);
  delete download->inspector;
  download->inspector = nullptr;
}

// The callers release the pointer into the DownloadTask, which from then on owns the request and
// deletes it by hand.
std::unique_ptr<WebRequest> MakeRequest(const char *name) {
  std::unique_ptr<WebRequest> made;
  (*WebRequest_GetFactory())(&made, name, nullptr);
  return made;
}

// ---- Status -------------------------------------------------------------------------

void ResetRings(DownloadTask *download) {
  memset(&download->read_samples, 0, sizeof(download->read_samples));
  memset(&download->write_samples, 0, sizeof(download->write_samples));
  download->sample_count = -1;
}

void PushRate(DownloadRateRing *ring, int64_t rate) {
  // The sum is kept up to date by taking out the value about to be overwritten. Slots not yet used
  // are 0 and change nothing: rates of 100 and then 300 give a sum of 400, and with sample_count
  // at 2 an average of 200.
  ring->sum += rate - ring->values[ring->position];
  ring->values[ring->position] = rate;
  ring->position = (ring->position + 1) % DOWNLOADTASK_RATE_SAMPLES;
}

void PutMeter(Dictionary *dict, MeterRW *meter, const char *prefix) {
  int64_t read = 0, write = 0, read_rate = 0, write_rate = 0, read_peak = 0, write_peak = 0;
  // Without a meter the zeros above are written, so the keys are present even before there is a
  // request.
  if (meter != nullptr) {
    MeterRW_GetTotal(meter, &read, &write);
    MeterRW_GetRate(meter, &read_rate, &write_rate);
    MeterRW_GetPeakRate(meter, &read_peak, &write_peak);
  }
  const std::string p = prefix;
  Dictionary_SetInt64(dict, (p + "ReadBytes").c_str(), read);
  Dictionary_SetInt64(dict, (p + "WriteBytes").c_str(), write);
  Dictionary_SetInt64(dict, (p + "ReadSpeed").c_str(), read_rate);
  Dictionary_SetInt64(dict, (p + "WriteSpeed").c_str(), write_rate);
  Dictionary_SetInt64(dict, (p + "MaxReadSpeed").c_str(), read_peak);
  Dictionary_SetInt64(dict, (p + "MaxWriteSpeed").c_str(), write_peak);
}

void DownloadTask_FillStatus(DownloadTask *download, Dictionary *dict, double now) {
  WebRequest *request = download->request;
  MeterRW *remote = request != nullptr ? request->network_meter : nullptr;
  MeterRW *local = request != nullptr ? request->body_meter : nullptr;
  // While paused, the name and the byte count keep their last values instead of being read from
  // the idle request.
  if (!download->paused && request != nullptr) {
    DownloadTask_GetUrlFileName(WebRequest_GetUrl(request), download->file_name,
                                sizeof(download->file_name));
    std::optional<int64_t> offset = WebRequest_GetFileOffset(request);
    if (offset.has_value()) download->complete_bytes = *offset;
  }
  if (download->file_name[0] != '\0') Dictionary_SetString(dict, "name", download->file_name);
  Dictionary_SetBoolean(dict, "paused", download->paused);
  Dictionary_SetBoolean(dict, "active", !download->paused);
  Dictionary_SetBoolean(dict, "skipped", download->skipped);
  int64_t total = download->total_bytes;
  Dictionary_SetInt64(dict, "totalBytes", total);
  Dictionary_SetInt64(dict, "existingBytes", download->existing_bytes);
  // With 400 of 1000 bytes, progress is 0.4 and remainingBytes 600. An unknown length (-1) gives
  // -1 for both. A length of 0 sets no progress key, which also avoids a division by zero.
  if (total > 0)
    Dictionary_SetFloat64(dict, "progress",
                          static_cast<double>(download->complete_bytes) / static_cast<double>(total));
  else if (total < 0)
    Dictionary_SetFloat64(dict, "progress", -1);
  Dictionary_SetInt64(dict, "completeBytes", total == 0 ? 0 : download->complete_bytes);
  int64_t remaining = total > 0 ? total - download->complete_bytes : -1;
  Dictionary_SetInt64(dict, "remainingBytes", remaining);
  Dictionary_SetBoolean(dict, "canPauseResume", remaining > 0);

  int64_t read_rate = 0, write_rate = 0;
  if (remote != nullptr) MeterRW_GetRate(remote, &read_rate, &write_rate);
  // The count climbs from -1, so the first round after ResetRings only brings it to 0 and takes no
  // sample; the averages stay -1 until the next one. It stops at DOWNLOADTASK_RATE_SAMPLES, after
  // which each new rate replaces the oldest and the divisor no longer changes.
  if (!download->paused && download->sample_count < DOWNLOADTASK_RATE_SAMPLES)
    download->sample_count++;
  int64_t read_average = -1, write_average = -1;
  if (!download->paused && download->sample_count > 0) {
    PushRate(&download->read_samples, read_rate);
    PushRate(&download->write_samples, write_rate);
    read_average = download->read_samples.sum / download->sample_count;
    write_average = download->write_samples.sum / download->sample_count;
  }
  PutMeter(dict, remote, "remote");
  Dictionary_SetInt64(dict, "remoteAvgReadSpeed", read_average);
  Dictionary_SetInt64(dict, "remoteAvgWriteSpeed", write_average);
  Dictionary_SetFloat64(dict, "remainingTime",
                        read_average > 0 ? static_cast<double>(remaining) / read_average : -1);
  PutMeter(dict, local, "local");
  Dictionary_SetBoolean(dict, "supportResume", true);
  Dictionary_SetBoolean(dict, "supportPause", true);
  Dictionary_SetBoolean(dict, "supportSkip", download->allow_skip);
  // period_start opens the current stretch, and paused tells which counter it belongs to.
  // Stretches already closed are in active_time and pause_time, so the running one is added only
  // for display.
  double running = download->period_start > 0 ? now - download->period_start : 0;
  Dictionary_SetFloat64(dict, "activeTime",
                        download->active_time + (download->paused ? 0 : running));
  Dictionary_SetFloat64(dict, "pauseTime", download->pause_time + (download->paused ? running : 0));
  Dictionary_SetInt64(dict, "retryCount", download->retry_count);
  Dictionary_SetFloat64(dict, "retryMax", download->retry_max);
}

void DownloadTask_UpdateStatus(DownloadTask *download, bool force) {
  double now = Time_GetMonotonicSeconds();
  WebRequest *request = download->request;
  // A forced update skips the one-second limit and has the rates recomputed first, so that they
  // are current at a pause or at the end. Other calls return early until next_status_time.
  if (force) {
    if (request != nullptr) {
      MeterRW_UpdateRate(request->network_meter);
      MeterRW_UpdateRate(request->body_meter);
    }
  } else if (now < download->next_status_time) {
    return;
  }
  Dictionary_SetString(download->scratch, "task", download->task->header.InstanceId);
  DownloadTask_FillStatus(download, download->scratch, now);
  // The sync copies this round's values into status, and the second call drops keys that the round
  // did not set, such as "progress" once the length is 0. Either can set status_changed through
  // the observers, so an unchanged status sends nothing.
  Dictionary_Sync(download->status, download->scratch, nullptr, nullptr);
  Dictionary_SyncRemoveMissing(download->status, download->scratch);
  if (download->status_changed) {
    NotificationCenter_FireAfterDelay("Download", "Status", download->header.InstanceId, 0,
                                      download->status);
    download->status_changed = false;
  }
  download->next_status_time = now + 1.0;
  Dictionary_Clear(download->scratch);
}

// The answer of the finished attempt: headers, version, code and message.
void ReportResponse(DownloadTask *download) {
  WebRequest *request = download->request;
  if (request->status_line.empty()) return;
  Dictionary *dict = Dictionary_Create();
  Dictionary *headers = nullptr;
  Dictionary_SetDictionary(dict, "#responseHeaders", nullptr, &headers);
  if (request->response_headers != nullptr && headers != nullptr)
    WebGet_ParseHeaders(request->response_headers->c_str(),
                        static_cast<int32_t>(request->response_headers->size()), headers, false);
  std::string_view line = request->status_line;
  std::string words[3];
  // Takes up to three words, split at runs of spaces: "HTTP/1.1 200 OK" gives the version
  // "HTTP/1.1", the code 200 and the message "OK". Missing words stay empty, and atoll turns an
  // empty code into 0.
  for (std::string &word : words) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    size_t end = line.find(' ');
    word = std::string(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  Dictionary_SetString(dict, "#responseVersion", words[0].c_str());
  Dictionary_SetInt64(dict, "responseCode", atoll(words[1].c_str()));
  Dictionary_SetString(dict, "responseMessage", words[2].c_str());
  Task_ReportStatus(download->task, dict);
  Dictionary_Release(&dict);
}

void ReportOutput(DownloadTask *download) {
  const char *path = download->output_path;
  const char *name = path;
  Path_FindName(path, &name);
  // Everything before the name, separator included: "/tmp/a.bin" gives "/tmp/".
  std::string directory(path, static_cast<size_t>(name - path));
  Task_ReportStatusString(download->task, "outputPath", path);
  Task_ReportStatusString(download->task, "outputFilename", name);
  Task_ReportStatusString(download->task, "outputDirectory", directory.c_str());
}

void DownloadTask_Stop(DownloadTask *download) {
  // Polling ends first, then both requests leave the pool. The objects stay, so a task that is
  // started again can reuse them.
  SetProcessObserver(download, false);
  TakeOutOfPool(download->request);
  TakeOutOfPool(download->inspector);
}

bool Finish(DownloadTask *download) {
  // The last status is the task's before it completes: the notification
  // that carries it arrives only after the completion.
  Task_ReportStatus(download->task, download->status);
  Task_Complete(download->task, nullptr);
  DownloadTask_Stop(download);
  return false;
}

bool AddRequestErrorAndFinish(DownloadTask *download, WebRequest *request) {
  int32_t code = 0, extended = 0;
  WebRequest_GetErrorCodes(request, &code, &extended);
  // A request can fail by its HTTP status alone, with no error code set; the status then serves as
  // the code.
  if (code == 0) code = WebRequest_GetStatus(request);
  Task_AddRequestError(download->task, code, extended);
  return Finish(download);
}

// ---- Inspection --------------------------------------------------------------------

// The inspection could not run: its error ends the attempt.
void HandOverSubmitFailure(DownloadTask *download) {
  int32_t code = 0, extended = 0;
  WebRequest_GetErrorCodes(download->inspector, &code, &extended);
  // The pool refused this request, so there is nothing to take out before the delete. With the
  // pointer null, a later attempt creates a new inspector.
  delete download->inspector;
  download->inspector = nullptr;
  WebRequest *request = download->request;
  request->report_errors = true;
  WebRequest_SetError(request, code != 0 ? code : WEBREQUEST_ERROR_NETWORK, extended);
  // DownloadTask_Begin is still running above this call. It finds inspected set and the request
  // finished, submits nothing and leaves the error to the next poll, where the usual retry rules
  // apply.
  download->inspected = true;
  WebRequest_Finish(request);
}

void SubmitInspector(DownloadTask *download) {
  WebRequest *inspector = download->inspector;
  download->inspection_decided = false;
  WebRequest_SetCompletionCallback(inspector, download, DownloadInspector_OnComplete);
  // A refused submit deletes the inspector, so neither this function nor its callers may use the
  // pointer afterwards.
  if (!WorkflowApp_SubmitWebRequest(inspector)) HandOverSubmitFailure(download);
}

void DownloadInspector_Create(DownloadTask *download, const char *url, bool head, bool resume) {
  download->inspector = MakeRequest("downloadInspector").release();
  WebRequest *inspector = download->inspector;
  WebRequest_SetUrl(inspector, url);
  WebRequest_SetResume(inspector, resume);
  // Either method brings the headers, which are all that is needed. With GET,
  // DownloadInspector_OnResponse breaks the transfer off before the body is taken.
  inspector->method = head ? WEBREQUEST_METHOD_HEAD : WEBREQUEST_METHOD_GET;
  WebRequest_SetResponseCallback(inspector, download, DownloadInspector_OnResponse);
  inspector->report_errors = true;
  // The length is compared with the size of the file on disk. An encoded answer would state the
  // length of its compressed bytes instead.
  inspector->allow_encoding = false;
  SubmitInspector(download);
}

void DownloadInspector_Restart(DownloadTask *download) {
  WebRequest *inspector = download->inspector;
  TakeOutOfPool(inspector);
  WebRequest_Reset(inspector, true);
  // A repeated inspection never trusts HEAD again.
  inspector->method = WEBREQUEST_METHOD_GET;
  SubmitInspector(download);
}

bool DownloadInspector_OnResponse(WebRequest *inspector, void *user, int32_t status) {
  DownloadTask *download = As(user);
  // Another status decides nothing: inspection_decided stays false, and
  // DownloadInspector_OnComplete passes the status on as a failure.
  if (!IsSuccessStatus(status)) return true;
  Task *task = download->task;
  int64_t remote = DownloadTask_GetContentLength(inspector);
  int64_t existing = download->existing_bytes;
  const char *path = download->output_path;
  bool exists = File_Exists(path);
  bool restart = false;
  // Without a length, a partial file cannot be told from a complete one, so an existing file is
  // downloaded anew.
  if (remote < 0) {
    Task_Log(task, "Content length unknown detected");
    restart = exists;
  } else {
    Task_Log(task, "Content length detected %lliB", static_cast<long long>(remote));
    // With 400 bytes on disk, a remote length of 1000 leaves restart false and the download can
    // continue at byte 400. A remote length of 300 means the local file cannot be the beginning of
    // the remote one. Equal lengths also leave restart false, and unless the dates below object,
    // DecideFinished ends the task without another transfer.
    if (remote < existing) {
      Task_Log(task, "Output file too large (%lli > %lli)", static_cast<long long>(existing),
               static_cast<long long>(remote));
      restart = true;
    } else {
      restart = existing == 0;
    }
  }
  std::optional<std::string_view> modified = WebRequest_FindResponseHeader(inspector, "Last-Modified");
  // 0 stands for a missing header and skips the date checks. Those checks can only turn restart
  // on, so a restart already called for by the size stays.
  double remote_time = modified ? Core_ParseDate(std::string(*modified).c_str()) : 0;
  double file_time = 0;
  if (exists && remote_time != 0 && File_GetModifiedTime(path, &file_time, nullptr)) {
    bool newer = ArgBool(task, "overwriteIfNewer", false);
    bool older = ArgBool(task, "overwriteIfOlder", false);
    if (newer && remote_time > file_time) {
      Task_Log(task, "Remote is newer than local (%.0f > %.0f)", remote_time, file_time);
      restart = true;
    }
    if (older && remote_time < file_time) {
      Task_Log(task, "Remote is older than local (%.0f < %.0f)", remote_time, file_time);
      restart = true;
    }
  }
  // Without "allowResume" a partial file is never continued.
  if (!WebRequest_GetResume(inspector) && existing > 0 && remote >= 0 && existing != remote)
    restart = true;
  // The decision is handed over when the library has let go of the request
  // (its completion): a request cannot leave the pool from inside its own
  // header callback. The body is abandoned.
  download->inspection_decided = true;
  download->inspection_restart = restart;
  // The abandoned transfer is no failure worth a log line.
  inspector->report_errors = false;
  return false;
}

bool DownloadInspector_OnComplete(WebRequest *inspector, void *user) {
  DownloadTask *download = As(user);
  WebRequest_SetCompletionCallback(inspector, nullptr, nullptr);
  // DOWNLOADTASK_ERROR_RETRY is a signal and not a failure here: DownloadTask_OnInspected copies
  // it to the main request, and DecideFinished answers it with the next step. It takes the place
  // of any error that breaking off the transfer left behind.
  if (download->inspection_decided) {
    inspector->report_errors = false;
    inspector->error = 0;
    WebRequest_SetError(inspector, DOWNLOADTASK_ERROR_RETRY, 0);
    return DownloadTask_OnInspected(download, download->inspection_restart);
  }
  // No 2xx answer: its status or error fails the attempt, and the retry
  // rules decide what comes next.
  int32_t code = 0, extended = 0;
  WebRequest_GetErrorCodes(inspector, &code, &extended);
  // The main request must receive some error, or the poll would not see a failed inspection as a
  // failure. A plain HTTP answer such as 404 gives its status; with no status at all it counts as
  // a network error.
  if (code == 0) {
    int32_t status = WebRequest_GetStatus(inspector);
    WebRequest_SetError(inspector, status != 0 ? status : WEBREQUEST_ERROR_NETWORK, 0);
  }
  return DownloadTask_OnInspected(download, false);
}

// ---- Attempts ----------------------------------------------------------------------

bool DownloadTask_Restart(DownloadTask *download) {
  // The file is inspected again, as its size or the remote file may have changed during the wait
  // or pause, and ranges get another chance. Clearing the errors of the last attempt lets a
  // download that succeeds after retries complete without them.
  download->inspected = false;
  download->range_resume = true;
  download->retry_at = 0;
  download->skipped = false;
  Task_ClearErrors(download->task);
  return DownloadTask_Begin(download);
}

// Sets up the request from what is known about the file. With no bytes on disk, or ranges refused,
// it downloads from the start. With 400 inspected bytes it asks for the range from 400 on. With
// bytes not yet inspected it sends the inspector first, and the main request stays unsubmitted
// until DecideFinished calls here again. False is returned only after the task has been completed.
bool DownloadTask_Begin(DownloadTask *download) {
  ASSERT_MAIN_THREAD();
  Task *task = download->task;
  WebRequest *request = download->request;
  double t = Time_GetMonotonicSeconds();
  TakeOutOfPool(request);
  // The URL, method, response callback and request options come from DownloadTask_Prepare and are
  // not set again here, so an attempt depends on their outlasting this reset.
  WebRequest_Reset(request, true);
  WebRequest_SetOutputFile(request, download->output_path);
  bool keep_time = ArgBool(task, "skipTimestamp", false);
  if (keep_time) Task_Log(task, "Server timestamps sync disabled");
  WebRequest_SetKeepFileTime(request, keep_time);
  // Once inspected, existing_bytes carries the verdict, with 0 for a restart, and must not be read
  // from the disk again. An empty or absent file needs no inspection.
  if (!download->inspected) {
    int64_t size = 0;
    download->existing_bytes = File_GetPathSize(download->output_path, &size) ? size : 0;
    if (download->existing_bytes == 0) download->inspected = true;
  }
  // Cleared ahead of the cases below, since only the resuming one wants a range.
  WebRequest_SetRange(request, 0, 0);
  if (download->existing_bytes <= 0 || !download->range_resume) {
    download->inspected = true;
    if (download->existing_bytes > 0) {
      Task_Log(task, "Resume not supported");
      download->existing_bytes = 0;
    }
    download->active_time = 0;
    download->pause_time = 0;
    // A fresh download replaces the file even when the answer offers ranges.
    WebRequest_SetOutputResume(request, false);
  } else if (download->inspected) {
    Task_Log(task, "Resuming download from %lli", static_cast<long long>(download->existing_bytes));
    WebRequest_SetRange(request, download->existing_bytes, 0);
    WebRequest_SetOutputResume(request, true);
    if (download->period_start > 0) download->pause_time += t - download->period_start;
  } else if (download->inspector != nullptr) {
    WebRequest_SetOutputResume(request, download->resume_option);
    DownloadInspector_Restart(download);
  } else {
    DownloadInspector_Create(download, WebRequest_GetUrl(request), download->allow_head_request,
                    download->resume_option);
  }
  download->period_start = Time_GetMonotonicSeconds();
  // The inspector is on its way. DownloadTask_OnInspected will mark the main request finished,
  // although it was not submitted, and the poll goes on from there.
  if (!download->inspected) {
    Task_Log(task, "Checking content length");
    return true;
  }
  if (request->finished) return true; // the inspection could not run
  Task_Log(task, "Saving to %s", download->output_path);
  if (!WorkflowApp_SubmitWebRequest(request)) {
    AddRequestErrorAndFinish(download, request);
    return false;
  }
  return true;
}

bool DownloadTask_OnResponse(WebRequest *request, void *user, int32_t status) {
  DownloadTask *download = As(user);
  WebRequest *inspector = download->inspector;
  if (status == 401 && inspector != nullptr && inspector->method == WEBREQUEST_METHOD_HEAD) {
    // The server answered the inspection's HEAD but wants more of a GET: the
    // next attempt inspects again, by GET, where this request ended up.
    download->inspected = false;
    request->report_errors = false;
    WebRequest_SetError(request, DOWNLOADTASK_ERROR_RETRY, 0);
    WebRequest_SetUrl(inspector, WebRequest_GetUrl(request));
  } else {
    download->total_bytes = DownloadTask_GetContentLength(request);
  }
  return true;
}

// The ways an attempt's end can go: true when the task ends now.
bool DecideFinished(DownloadTask *download, double now) {
  Task *task = download->task;
  WebRequest *request = download->request;
  int32_t code = 0, extended = 0;
  WebRequest_GetErrorCodes(request, &code, &extended);
  // Both conditions are needed: a transfer can still break after a 2xx status has arrived.
  if (code == 0 && IsSuccessStatus(WebRequest_GetStatus(request))) return true;
  if (code == DOWNLOADTASK_ERROR_RETRY) {
    if (download->total_bytes == download->existing_bytes) {
      Task_Log(task, "File already exists at %s", download->output_path);
      return true;
    }
    DownloadTask_Begin(download);
    return false;
  }
  if (code == WEBGET_ERROR_RANGE_NOT_SUPPORTED && download->range_resume) {
    Task_Log(task, "Partial resume not supported due to no range request support");
    // Begin then sets existing_bytes to 0 and downloads from the start. The cleared flag also
    // keeps this branch from repeating: the same error a second time falls through to the counted
    // retries.
    download->range_resume = false;
    DownloadTask_Begin(download);
    return false;
  }
  if (code == 0) code = WebRequest_GetStatus(request);
  Task_AddRequestError(task, code, extended);
  // A negative maximum retries without end. With retry_max 3, failures at counts 0, 1 and 2 wait
  // 15, 30 and 60 seconds; the fourth failure ends the task with the error added above still on
  // it.
  if (download->retry_max >= 0 && download->retry_max <= download->retry_count) return true;
  double delay = DownloadTask_RetryDelay(download->retry_count + 1);
  download->retry_count++;
  Task_Log(task, "Waiting for retry %.02fs (%d/%d)", delay, download->retry_count,
           static_cast<int>(download->retry_max));
  download->retry_at = now + delay * g_retry_wait_factor;
  return false;
}

bool DownloadTask_OnProcess(void *user, const char *, const char *, const char *, Dictionary *) {
  DownloadTask *download = As(user);
  if (Task_IsComplete(download->task)) return true;
  double now = Time_GetMonotonicSeconds();
  // This comes before the look at the request, which is still finished from the failed attempt.
  // Without the early return, each poll would judge the same failure again and use up the retries
  // at once.
  if (download->retry_at > 0) {
    if (now >= download->retry_at) DownloadTask_Restart(download);
    return true;
  }
  WebRequest *request = download->request;
  bool done = false;
  // Pending writes hold the decision back, because Begin may take the file's size as the point to
  // continue from.
  if (!download->paused && request->finished && !WebRequest_HasPendingFileWrites(request)) {
    // Must precede DecideFinished, which can call Begin and so reset the request that holds this
    // answer.
    ReportResponse(download);
    done = DecideFinished(download, now);
    if (done) {
      if (download->period_start > 0) download->active_time += now - download->period_start;
      // The stretch is now part of active_time; 0 keeps DownloadTask_FillStatus from counting it a
      // second time.
      download->period_start = 0;
      ReportOutput(download);
    }
  }
  // Forced at the end because Finish reports whatever status holds, and that should be the final
  // figures and not those of up to a second ago.
  DownloadTask_UpdateStatus(download, done);
  if (done) Finish(download);
  return true;
}

// ---- Pause, resume, skip, end ------------------------------------------------------

bool OnPause(void *user, const char *, const char *, const char *, Dictionary *) {
  ASSERT_MAIN_THREAD();
  DownloadTask *download = As(user);
  // A second pause would close the same stretch again and count paused time as active, so it is
  // ignored, as is one outside a run.
  if (download->paused || !download->observing_process) return true;
  // Rates from before the pause would distort the averages after it.
  ResetRings(download);
  download->paused = true;
  double now = Time_GetMonotonicSeconds();
  if (download->period_start > 0) download->active_time += now - download->period_start;
  DeleteInspector(download);
  download->period_start = now;
  // The poll looks at retry_at before it looks at paused, so a retry left pending would start a
  // download during the pause.
  download->retry_at = 0;
  // The partial file stays for the resume's decision.
  TakeOutOfPool(download->request);
  DownloadTask_UpdateStatus(download, true);
  return true;
}

bool OnResume(void *user, const char *, const char *, const char *, Dictionary *) {
  DownloadTask *download = As(user);
  if (!download->paused || !download->observing_process) return true;
  download->paused = false;
  // Polling stays on during a pause, so a new attempt is enough to continue. retry_count is kept:
  // a pause does not grant further retries.
  DownloadTask_Restart(download);
  return true;
}

bool OnSkip(void *user, const char *, const char *, const char *, Dictionary *) {
  DownloadTask *download = As(user);
  if (Task_IsComplete(download->task) || !download->observing_process) return true;
  download->skipped = true;
  // Errors of earlier failed attempts would otherwise still be on the task when it completes. The
  // skip shows in the status, which is refreshed before Finish reports it.
  Task_ClearErrors(download->task);
  DownloadTask_UpdateStatus(download, true);
  Finish(download);
  return true;
}

bool OnStatus(void *user, const char *, const char *, const char *, Dictionary *info) {
  DownloadTask *download = As(user);
  // The status posted by DownloadTask_UpdateStatus comes back here and becomes part of the task's
  // own.
  if (info != nullptr) Task_ReportStatus(download->task, info);
  return true;
}

bool OnTaskComplete(void *user, const char *, const char *, const char *, Dictionary *) {
  DownloadTask *download = As(user);
  // Polling and transfers must also end when the task completes by a way other than Finish. The
  // request object itself is kept, and DownloadTask_Prepare takes it up if the task starts again.
  DownloadTask_Stop(download);
  if (download->request != nullptr) WebRequest_Reset(download->request, true);
  return true;
}

// ---- Start ---------------------------------------------------------------------------

bool FailInvalid(DownloadTask *download) {
  TaskLib_Fail(download->task, "Task_Error_InvalidArg");
  return false;
}

// Completes output_path in place. A folder gets a trailing separator, so its name part is empty
// and the file name of the URL is appended: folder "/tmp" and a URL ending in "a.bin" give
// "/tmp/a.bin". A path that already names a file stays as it is. On false the task has been
// failed.
bool ResolveOutputPath(DownloadTask *download, const char *url) {
  Task *task = download->task;
  char *path = download->output_path;
  const int32_t size = sizeof(download->output_path);
  if (File_IsDirectoryNoFollow(path) && !Path_NormalizeEx(path, size, PATH_ENSURE_TRAILING))
    return FailInvalid(download);
  const char *name = path;
  Path_FindName(path, &name);
  if (name[0] != '\0') return true;
  char url_name[DOWNLOADTASK_PATH_SIZE];
  size_t length = strlen(path);
  if (!DownloadTask_GetUrlFileName(url, url_name, sizeof(url_name))) {
    Task_Log(task, "Filename not specified in output path or url");
    return FailInvalid(download);
  }
  // The comparison is >= because one byte must remain for the terminating NUL, which the memcpy
  // below copies along.
  if (length + strlen(url_name) >= static_cast<size_t>(size)) {
    Task_Log(task, "Output path is too long %s%s", path, url_name);
    return FailInvalid(download);
  }
  memcpy(path + length, url_name, strlen(url_name) + 1);
  return true;
}

// Runs once per start and makes the request ready for the attempts that follow. On false the task
// has already been failed, so the caller has nothing more to report.
bool DownloadTask_Prepare(DownloadTask *download) {
  ASSERT_MAIN_THREAD();
  Task *task = download->task;
  std::unique_ptr<char[]> url(new char[DOWNLOADTASK_URL_SIZE]);
  if (!Task_GetArgString(task, "url", url.get(), DOWNLOADTASK_URL_SIZE)) {
    Task_Log(task, "Url is too long - truncated %s", url.get());
    return FailInvalid(download);
  }
  // A cut path would name another file.
  if (!Task_GetArgString(task, "outputPath", download->output_path,
                         sizeof(download->output_path))) {
    Task_Log(task, "Output path is too long %s", download->output_path);
    return FailInvalid(download);
  }
  Task_Log(task, "Request for url %s", url.get());
  if (!ResolveOutputPath(download, url.get())) return false;

  WebRequest *request = download->request;
  if (request != nullptr) {
    TakeOutOfPool(request);
    WebRequest_Reset(request, true);
  } else {
    request = download->request = MakeRequest("download").release();
    // The meters and the callback are set only when the request is made; a later run reuses the
    // object with them in place.
    MeterRW_SetParent(request->network_meter, WorkflowApp_GetRemoteMeter());
    MeterRW_SetParent(request->body_meter, WorkflowApp_GetLocalMeter());
    WebRequest_SetResponseCallback(request, download, DownloadTask_OnResponse);
  }
  std::unique_ptr<char[]> canonical(new char[DOWNLOADTASK_URL_SIZE]);
  if (!Url_Canonicalize(url.get(), false, canonical.get(), DOWNLOADTASK_URL_SIZE)) {
    Task_Log(task, "Url is too long - truncated %s", url.get());
    return FailInvalid(download);
  }
  WebRequest_SetUrl(request, canonical.get());
  request->method = WEBREQUEST_METHOD_GET;
  request->report_errors = true;
  Task_ApplyRequestOptions(task, request);
  // Read only after the task's options have been applied. New inspectors are created with this
  // value, and it decides whether a partial file may be continued.
  download->resume_option = WebRequest_GetResume(request);
  return true;
}

} // namespace

void *DownloadTask_Create(Task *task) {
  DownloadTask *download = TASKLIB_CREATE(DownloadTask, DOWNLOADTASK_CLASS_ID, DownloadTask_Delete,
                                          task, DownloadTask_OnTaskStart);
  // scratch holds the round being built and status what was last published. The observers on
  // status turn a difference between them into status_changed.
  download->scratch = Dictionary_Create();
  download->status = Dictionary_Create();
  Dictionary_SetRemoveObserver(download->status, download, OnStatusRemove);
  Dictionary_SetKeyObserver(download->status, download, OnStatusKey);
  Dictionary_SetValueObserver(download->status, download, OnStatusValue);
  download->sample_count = -1;
  download->total_bytes = -1;
  Observe(download, true);
  return download;
}

void DownloadTask_Delete(void *handler_address) {
  KVT_CHECK_POINTER(handler_address);
  // handler_address points to the variable that holds the handler, not to the handler itself.
  DownloadTask *download = As(*static_cast<void **>(handler_address));
  // Observers go first, so no notification reaches a download that is half taken apart. This also
  // needs the task to be still there, as its InstanceId identifies the observers to remove.
  Observe(download, false);
  SetProcessObserver(download, false);
  DeleteInspector(download);
  if (download->request != nullptr) {
    TakeOutOfPool(download->request);
    delete download->request;
    download->request = nullptr;
  }
  // Detached before the release, so that emptying status cannot call back with this download.
  Dictionary_SetRemoveObserver(download->status, nullptr, nullptr);
  Dictionary_SetKeyObserver(download->status, nullptr, nullptr);
  Dictionary_SetValueObserver(download->status, nullptr, nullptr);
  Dictionary_Release(&download->status);
  Dictionary_Release(&download->scratch);
  TaskLib_DeleteHandler(handler_address, DOWNLOADTASK_CLASS_ID, DownloadTask_OnTaskStart);
}

bool DownloadTask_OnTaskStart(void *user, const char *, const char *, const char *,
                              Dictionary *) {
  DownloadTask *download = As(user);
  Task *task = download->task;
  for (const char *key : {"url", "outputPath"})
    if (!Task_HasArg(task, key)) return TaskLib_FailMissing(task, key);
  Task_ReportProgress(task, 0);
  Task_ReportProgress(task, -1);
  // A task started again begins a new run.
  download->paused = false;
  // The retry count covers a whole run. It is reset here and not in DownloadTask_Restart, which
  // also serves retries and resumes and would make the limit endless.
  download->retry_count = 0;
  download->period_start = 0;
  download->active_time = 0;
  download->pause_time = 0;
  download->total_bytes = -1;
  download->complete_bytes = 0;
  ResetRings(download);
  double retries = 3;
  if (!Task_GetArgNumber(task, "maxRetries", &retries)) retries = 3;
  download->retry_max = retries;
  download->allow_head_request = ArgBool(task, "allowHeadRequest", true);
  download->allow_skip = ArgBool(task, "allowSkip", false);
  // A download that can be skipped has no retry limit: 3 becomes -1, and repeated failures go on
  // waiting and trying until it succeeds, is skipped or is otherwise completed.
  if (download->allow_skip && download->retry_max >= 0) {
    Task_Log(task, "Re-configuring for ability to skip self");
    download->retry_max = -1;
  }
  // Polling is turned on last. If the arguments were refused or the submit failed, the task is
  // already complete and must not be polled.
  if (DownloadTask_Prepare(download) && DownloadTask_Restart(download) && !Task_IsComplete(task))
    SetProcessObserver(download, true);
  return true;
}

// Carries the inspector's result over to the main request and marks that finished, so the next
// poll treats it like any ended attempt. On a restart existing_bytes becomes 0, which leads Begin
// to a fresh download; otherwise the bytes on disk already count as complete.
bool DownloadTask_OnInspected(DownloadTask *download, bool restart) {
  KVT_CHECK_POINTER(download);
  WebRequest *request = download->request;
  WebRequest *inspector = download->inspector;
  if (restart) {
    WebRequest_SetOutputResume(request, false);
    download->existing_bytes = 0;
    download->complete_bytes = 0;
  } else {
    download->complete_bytes = download->existing_bytes;
  }
  download->total_bytes = DownloadTask_GetContentLength(inspector);
  int32_t code = 0, extended = 0;
  WebRequest_GetErrorCodes(inspector, &code, &extended);
  request->error = 0;
  WebRequest_SetError(request, code, extended);
  // Copied so that an inspection broken off on purpose stays out of the log here as well.
  request->report_errors = inspector->report_errors;
  download->inspected = true;
  WebRequest_Finish(request);
  return true;
}

// Gives the size of the whole file even for a partial answer. The end of a Content-Range is
// inclusive, so "bytes 400-999/1000" gives 999 + 1 = 1000, while the Content-Length of that answer
// covers only the 600 bytes being sent. Callers take a negative result as unknown.
int64_t DownloadTask_GetContentLength(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  std::optional<std::string_view> range = WebRequest_FindResponseHeader(request, "Content-Range");
  int64_t start = 0, end = 0, total = -1;
  if (range && WebGet_ParseContentRange(*range, &start, &end, &total)) return end + 1;
  return request->content_length;
}

// Seconds to wait before retry n, doubling from 15: n of 1, 2 and 3 give 15, 30 and 60. The
// exponent stops at 8, so from n = 9 on the wait stays at 15 * 256 = 3840, and the shift cannot
// overflow however many retries there are.
double DownloadTask_RetryDelay(int32_t n) {
  if (n < 1) return 0;
  return 15.0 * static_cast<double>(1 << std::min(n - 1, 8));
}

// Gives the decoded last segment of the URL, or false with out empty; a size below 1 leaves out
// untouched. The name is appended to an output folder, so the checks look at the decoded text:
// "..%2Fa" shows no slash until it has become "../a".
bool DownloadTask_GetUrlFileName(const char *url, char *out, int32_t size) {
  KVT_CHECK_POINTER(url);
  KVT_CHECK_POINTER(out);
  if (size < 1) return false;
  out[0] = '\0';
  char segment[DOWNLOADTASK_PATH_SIZE];
  if (!Url_GetFilename(url, segment, sizeof(segment)) || segment[0] == '\0') return false;
  // An escape that decodes to NUL fails here.
  if (!Url_Decode(segment, out, size)) {
    out[0] = '\0';
    return false;
  }
  // A decoded separator or dot segment would leave the output folder.
  if (strpbrk(out, "/\\") != nullptr || strcmp(out, ".") == 0 || strcmp(out, "..") == 0) {
    out[0] = '\0';
    return false;
  }
  return out[0] != '\0';
}

// Applies to waits set from now on; a retry already pending keeps its time. A negative factor is
// refused and the old one stays.
bool DownloadTask_SetRetryWaitFactor(double factor) {
  if (factor < 0) return false;
  g_retry_wait_factor = factor;
  return true;
}
