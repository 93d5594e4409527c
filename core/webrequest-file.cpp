// Downloads to files: the request's output file, its path, the file writer
// of 2xx bodies and the pause of receiving while too many writes are queued.
#include "core/webrequest-file.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "core/callback.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/file.h"
#include "core/meter.h"
#include "core/stringview.h"
#include "core/url.h"
#include "core/webget.h"
#include "core/webpool.h"
#include "core/webrequest.h"
#include "core/webrequestasyncfile.h"

// Connects a request to its output file, from the choice of the path to the last byte on the disk.
// Setting a path only prepares the file object; the file is opened when the first bytes of a 2xx
// answer reach WebRequest_FileWriter, or at the end for an empty answer. Writes are queued for
// workers, so WebRequest_CheckFileQueue pauses receiving while the queue is too long and
// WebRequest_TryResume lets it go on. After a success WebRequest_CompleteOutputFile starts the
// completion and WebRequest_IsOutputFileComplete tells when it is done; workers call WakePool so
// that the pool notices both events.
static const char kModule[] = "core/webrequest";

namespace {

constexpr int kLevelEverything = 4;
// The largest limit whose one and a half times still fits in 32 bits.
constexpr int32_t kMaxPendingLimit = 1431655764;

bool IsSuccessStatus(int32_t status) { return status >= 200 && status <= 299; }

constexpr auto StartsWithNoCase = StringView_StartsWithNoCase;

bool EndsWithSeparator(const char *text) {
  size_t length = strlen(text);
  return length > 0 && Platform_IsPathSeparator(text[length - 1]);
}

// The name part of the output file's path, or the URL's last path segment;
// empty when neither is a usable file name.
std::string NameFor(WebRequest *request, const char *url) {
  // The path the file object already has goes first, the URL is the fallback. Either name must
  // pass the plain name check before it becomes part of a path.
  const char *file_path = WebRequestAsyncFile_GetPath(request->output_file);
  if (file_path[0] != '\0') {
    const char *name = file_path;
    Path_FindName(file_path, &name);
    if (WebRequestAsyncFile_IsPlainName(name)) return name;
  }
  char segment[WEBREQUEST_OUTPUT_PATH_SIZE];
  if (!Url_GetFilename(url, segment, sizeof(segment))) return {};
  if (!WebRequestAsyncFile_IsPlainName(segment)) return {};
  return segment;
}

bool StorePath(WebRequest *request, const std::string &path) {
  if (path.size() >= WEBREQUEST_OUTPUT_PATH_SIZE) return false;
  request->output_path = path;
  return true;
}

int32_t PendingWrites(WebRequest *request) {
  return WebRequestAsyncFile_GetPendingWriteCount(request->output_file);
}

bool HasDataCallback(WebRequest *request) {
  return Callback_Get(&request->data_callback, nullptr, nullptr);
}

// On a worker: a paused transfer's queue drained, or its file is complete;
// the pool's poll thread must not sleep through it.
void WakePool() { WebPool_WakeFromAnyThread(); }

// The answer's body is going to the output file and the transfer succeeded.
bool IsSuccessfulDownload(WebRequest *request) {
  return request->output_file != nullptr && request->error == 0 &&
         IsSuccessStatus(WebRequest_GetStatus(request)) &&
         request->method != WEBREQUEST_METHOD_HEAD && !HasDataCallback(request);
}

} // namespace

void WebRequest_OnFileError(void *user, int32_t code, int32_t extended) {
  WebRequest *request = static_cast<WebRequest *>(user);
  // Only the first error is kept: the exchange succeeds while error is 0, so the extended code
  // stays with the error it belongs to and a later failure changes neither.
  int32_t expected = 0;
  if (request->error.compare_exchange_strong(expected, code)) request->error_ex = extended;
}

// NULL gives the file up. An empty path, or one ending in a separator, is accepted and completed
// later by WebRequest_ResolveOutputPath. A second call keeps the file object and its settings and
// changes the path alone.
bool WebRequest_SetOutputFile(WebRequest *request, const char *path) {
  KVT_CHECK_POINTER(request);
  if (path == nullptr) {
    WebRequest_ReleaseOutputFile(request);
    request->output_path.clear();
    return true;
  }
  // A cut path would name another file.
  if (strlen(path) >= WEBREQUEST_OUTPUT_PATH_SIZE) return false;
  if (request->output_file == nullptr) {
    WebRequestAsyncFile *file = WebRequestAsyncFile_Create();
    if (Class_GetLogLevel(&request->log) >= kLevelEverything)
      WebRequestAsyncFile_SetVerbose(file, true);
    WebRequestAsyncFile_SetResume(file, request->resume);
    WebRequestAsyncFile_SetErrorCallback(file, request, WebRequest_OnFileError);
    MeterRW_SetParent(WebRequestAsyncFile_GetMeterRW(file), request->body_meter);
    request->output_file = file;
  }
  StorePath(request, path);
  return true;
}

bool WebRequest_SetKeepFileTime(WebRequest *request, bool keep) {
  KVT_CHECK_POINTER(request);
  if (request->output_file == nullptr) return false;
  WebRequestAsyncFile_SetKeepFileTime(request->output_file, keep);
  return true;
}

std::optional<int64_t> WebRequest_GetFileOffset(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  int64_t start = 0;
  if (request->output_file == nullptr ||
      !WebRequestAsyncFile_GetStartOffset(request->output_file, &start))
    return std::nullopt;
  // A download resumed at 1000 with 500 bytes written since is at 1500.
  return start + WebRequestAsyncFile_GetBytesWritten(request->output_file);
}

bool WebRequest_HasPendingFileWrites(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  return request->output_file != nullptr &&
         WebRequestAsyncFile_HasPendingWrites(request->output_file);
}

bool WebRequest_ResolveOutputPath(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  if (request->output_file == nullptr) return false;
  const char *url = WebRequest_GetUrl(request);
  if (url == nullptr || url[0] == '\0') return false;
  // The completed path is stored in output_path, so a later call finds it whole and keeps the name
  // chosen first.
  if (request->output_path.empty()) {
    std::string name = NameFor(request, url);
    if (name.empty() || !StorePath(request, name)) {
      Class_Print(&request->log, "No file name set [%s]", url);
      return false;
    }
  }
  if (EndsWithSeparator(request->output_path.c_str())) {
    std::string path = request->output_path;
    // "down/" and a URL ending in "a.zip" give "down/a.zip". When NameFor finds no usable name,
    // the path still ends in its separator, which the next test refuses.
    path += NameFor(request, url);
    if (EndsWithSeparator(path.c_str()) || !StorePath(request, path)) {
      Class_Print(&request->log, "Invalid file name [%s][%s]", request->output_path.c_str(), url);
      return false;
    }
  }
  return WebRequestAsyncFile_SetPath(request->output_file, request->output_path.c_str());
}

bool WebRequest_ApplyOutputHeaders(WebRequest *request, int32_t status) {
  KVT_CHECK_POINTER(request);
  if (request->output_file == nullptr) return true;
  std::string_view headers =
      request->response_headers != nullptr ? std::string_view(*request->response_headers) : "";
  std::string_view cursor = headers;
  std::string_view ranges;
  // An Accept-Ranges header decides when there is one, even against the status: "none" makes a 206
  // not partial. Without the header only a 206 counts.
  bool partial = WebGet_FindHeader(&cursor, "Accept-Ranges", &ranges)
                     ? StartsWithNoCase(ranges, "bytes")
                     : status == 206;
  WebRequestAsyncFile_SetPartial(request->output_file, partial);
  WebRequestAsyncFile_SetExpectedSize(request->output_file, request->content_length);
  WebRequestAsyncFile_ApplyResponseHeaders(request->output_file, headers);
  // Comes after the headers were applied, because NameFor reads the path the file object holds by
  // then.
  return WebRequest_ResolveOutputPath(request);
}

// libcurl ends the transfer with a write error when the count returned differs from the count
// given, so 0 is the way to fail. Answers outside 2xx go to memory, which keeps an error page out
// of the file.
size_t WebRequest_FileWriter(char *data, size_t size, size_t count, void *user) {
  WebRequest *request = static_cast<WebRequest *>(user);
  KVT_CHECK_POINTER(request);
  int32_t status = WebRequest_GetStatus(request);
  if (!IsSuccessStatus(status) || request->output_file == nullptr)
    return WebRequest_MemoryWriter(data, size, count, user);
  int64_t given = static_cast<int64_t>(size) * static_cast<int64_t>(count);
  // When the size limit cuts the length, the short count returned below also stops the transfer.
  int64_t length = WebRequest_ClampToSizeLimit(request, given);
  void *callback_user = nullptr;
  void *function = nullptr;
  if (Callback_Get(&request->data_callback, &callback_user, &function)) {
    int32_t consumed = 0;
    if (!reinterpret_cast<WebRequestDataCallback>(function)(request, callback_user, data,
                                                           static_cast<uint32_t>(length), &consumed))
      return 0;
    // A negative count would become a huge size_t.
    return static_cast<size_t>(std::max(consumed, 0));
  }
  // The first body bytes of an answer open the file; the header work is done
  // here when the response handling has not done it.
  if (!WebRequestAsyncFile_IsOpen(request->output_file) &&
      !WebRequest_ApplyOutputHeaders(request, status))
    return 0;
  int64_t written = 0;
  if (!WebRequestAsyncFile_Write(request->output_file, data, length, &written)) return 0;
  request->body_received += length;
  return static_cast<size_t>(length);
}

void WebRequest_ResetOutputFile(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  WebRequestAsyncFile *file = request->output_file;
  if (file == nullptr) return;
  // A successful answer without body bytes never reached the writer: its
  // file is made (empty) all the same.
  if (request->finished && IsSuccessfulDownload(request) && !WebRequestAsyncFile_IsOpen(file) &&
      request->body_received == 0 &&
      WebRequest_ApplyOutputHeaders(request, WebRequest_GetStatus(request))) {
    int64_t written = 0;
    WebRequestAsyncFile_Write(file, nullptr, 0, &written);
  }
  // Closes the file but keeps the object, so the request can run again with the same output
  // settings.
  WebRequestAsyncFile_Close(file);
  WebRequestAsyncFile_SetErrorCallback(file, request, WebRequest_OnFileError);
}

void WebRequest_ReleaseOutputFile(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  if (request->output_file == nullptr) return;
  WebRequestAsyncFile_Close(request->output_file);
  // Detached before the release, so that a file object living on past this reference no longer
  // reports to body_meter.
  MeterRW_SetParent(WebRequestAsyncFile_GetMeterRW(request->output_file), nullptr);
  WebRequestAsyncFile_Release(&request->output_file);
}

bool WebRequest_SetOutputResume(WebRequest *request, bool resume) {
  KVT_CHECK_POINTER(request);
  // Kept in the request too, so that a choice made before WebRequest_SetOutputFile reaches the
  // file object created there.
  request->resume = resume;
  if (request->output_file != nullptr) WebRequestAsyncFile_SetResume(request->output_file, resume);
  return true;
}

bool WebRequest_GetOutputResume(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  if (request->output_file == nullptr) return request->resume;
  return WebRequestAsyncFile_GetResume(request->output_file);
}

void WebRequest_SetOutputPartial(WebRequest *request, bool partial) {
  KVT_CHECK_POINTER(request);
  if (request->output_file != nullptr) WebRequestAsyncFile_SetPartial(request->output_file, partial);
}

bool WebRequest_Pause(WebRequest *request, bool pause) {
  KVT_CHECK_POINTER(request);
  // Recorded even without a handle, when the result is false. It is set before the call because
  // continuing may hand held-back data to the writer before curl_easy_pause returns.
  request->paused = pause;
  if (request->handle == nullptr) return false;
  return curl_easy_pause(request->handle, pause ? CURLPAUSE_RECV : CURLPAUSE_RECV_CONT) == CURLE_OK;
}

void WebRequest_CheckFileQueue(WebRequest *request, int32_t active_transfers) {
  KVT_CHECK_POINTER(request);
  if (request->output_file == nullptr) return;
  int32_t pending = PendingWrites(request);
  if (pending > request->max_pending_writes) {
    WebRequest_Pause(request, true);
    // Once paused, no new data arrives to cause another check, so the drain itself has to wake the
    // pool.
    WebRequestAsyncFile_WatchDrain(request->output_file, request->max_pending_writes, WakePool);
    return;
  }
  if (!request->paused) return;
  // An empty queue while paused means the disk caught up before receiving went on, so the limit
  // may grow by half. With 100 and one active transfer it becomes 150; with two, the share of 50
  // gives only 75 and 100 stays.
  if (pending == 0) {
    // The cap keeps the product in range: 1431655764 * 1.5 is 2147483646, one below the largest
    // int32_t. The inner max below guards the division against a count of 0.
    int32_t limit = std::min(request->max_pending_writes, kMaxPendingLimit);
    int32_t share = std::max(1, limit / std::max(1, active_transfers));
    int32_t raised = static_cast<int32_t>(share * 1.5);
    request->max_pending_writes = std::max(raised, limit);
  }
  WebRequest_Pause(request, false);
}

bool WebRequest_TryResume(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  if (request->output_file == nullptr || !request->paused) return true;
  // A queue exactly at the limit keeps waiting here, while WebRequest_CheckFileQueue pauses only
  // above it. The watch is set again so that the next drain wakes the pool.
  if (PendingWrites(request) >= request->max_pending_writes) {
    WebRequestAsyncFile_WatchDrain(request->output_file, request->max_pending_writes, WakePool);
    return false;
  }
  WebRequest_Pause(request, false);
  return true;
}

bool WebRequest_CompleteOutputFile(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  if (!IsSuccessfulDownload(request)) return false;
  WebRequestAsyncFile *file = request->output_file;
  // Without this step an empty answer would have no open file to complete.
  if (!WebRequestAsyncFile_IsOpen(file) && request->body_received == 0 &&
      WebRequest_ApplyOutputHeaders(request, WebRequest_GetStatus(request))) {
    int64_t written = 0;
    WebRequestAsyncFile_Write(file, nullptr, 0, &written);
  }
  return WebRequestAsyncFile_BeginComplete(file, WakePool);
}

// A missing file counts as complete, so that a wait for it cannot hang.
bool WebRequest_IsOutputFileComplete(WebRequest *request) {
  KVT_CHECK_POINTER(request);
  WebRequestAsyncFile *file = request->output_file;
  // A file closed meanwhile (the request was reset) has nothing left to do.
  return file == nullptr || !WebRequestAsyncFile_IsOpen(file) ||
         WebRequestAsyncFile_IsComplete(file);
}
