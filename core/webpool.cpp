#include "core/webpool.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/httpauth.h"
#include "core/linux/clock.h"
#include "core/linux/platform.h"
#include "core/networklog.h"
#include "core/notification.h"
#include "core/redact.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/url.h"
#include "core/webget.h"
#include "core/webrequest-file.h"
#include "core/webrequest-response.h"
#include "core/webrequest.h"
#include "core/webrequestasyncfile.h"

static const char kModule[] = "core/webpool";

#define WEBPOOL_ASSERT_MAIN_THREAD()                                                        \
  KVT_ASSERT(Thread_GetMainId() == Thread_GetCurrentId(), "Function not on main thread")

namespace {

// Waits of the poll thread, in milliseconds.
constexpr long kShortWaitMs = 100;
constexpr long kIdleWaitMs = 1000;

// The pool, while it exists; read by the progress callback's note, which
// may run on threads that never use the pool.
std::atomic<WebPool *> g_pool{nullptr};
// Set once the pool was destroyed at exit: requests deleted later must not
// bring it back.
std::atomic<bool> g_pool_gone{false};

// Response headers whose values identify a failed request to the servers'
// operators; reported under "ids" with '-' written as '_'.
const char *const kRequestIdHeaders[] = {"X-Akamai-Request-ID", "x-amz-request-id", "x-amz-id-2",
                                         "apigw-requestid", "x-amz-cf-id"};

bool HasError(WebRequest *request) { return request->error.load() != 0; }

bool OnMainThread() { return Thread_GetMainId() == Thread_GetCurrentId(); }

bool Contains(const std::vector<WebRequest *> &list, const WebRequest *request) {
  return std::find(list.begin(), list.end(), request) != list.end();
}

bool IsWaiting(const WebPool *pool, const WebRequest *request) {
  for (const WebPoolWaiting &entry : pool->wait_list)
    if (entry.request == request) return true;
  return false;
}

// Sets the slot holding the request to NULL; true when there was one.
bool ClearSlot(std::vector<WebRequest *> &list, const WebRequest *request) {
  auto it = std::find(list.begin(), list.end(), request);
  if (it == list.end()) return false;
  *it = nullptr;
  return true;
}

void Compact(std::vector<WebRequest *> &list) {
  list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
}

void ApplyConnectionLimits(WebPool *pool) {
  curl_multi_setopt(pool->multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(pool->max_host_connections));
  curl_multi_setopt(pool->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                    static_cast<long>(pool->max_hosts) * pool->max_host_connections);
}

// ---- Hosts and their loads ----

// The host entry of a request's URL (name and port, the library's key for
// its connection limit), made when there is none.
WebPoolHost *HostOf(WebPool *pool, const WebRequest *request) {
  std::string key;
  char buffer[WEBREQUEST_URL_SIZE];
  if (Url_GetHostWithPort(request->url.c_str(), buffer, sizeof(buffer))) key = buffer;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto [it, added] = pool->hosts.try_emplace(key);
  if (added) it->second.key = key;
  return &it->second;
}

// A transfer that shares its connection takes one stream of it; any other
// the whole connection, which is worth a number of streams.
int32_t WeightOf(const WebRequest *request) {
  if (WebRequest_MayMultiplex(request)) return 1;
  return WEBPOOL_STREAMS_PER_CONNECTION / WEBPOOL_TRANSFERS_PER_CONNECTION;
}

bool HasRoom(const WebPool *pool, const WebPoolHost *host, int32_t weight) {
  return host->load + weight <= WebPool_GetHostLimit(pool) &&
         pool->load + weight <= WebPool_GetTotalLimit(pool);
}

// Forgets a host with nothing on the multi handle and nothing waiting.
void ReleaseHost(WebPool *pool, WebPoolHost *host) {
  if (host->load != 0 || host->waiting != 0) return;
  pool->hosts.erase(pool->hosts.find(host->key));
}

void AddWaiting(WebPool *pool, WebRequest *request) {
  WebPoolHost *host = HostOf(pool, request);
  host->waiting++;
  pool->wait_list.push_back({request, host, WeightOf(request)});
}

// Clears the request's entry of the wait list; true when there was one.
bool DropWaiting(WebPool *pool, const WebRequest *request) {
  for (WebPoolWaiting &entry : pool->wait_list) {
    if (entry.request != request) continue;
    entry.request = nullptr;
    entry.host->waiting--;
    ReleaseHost(pool, entry.host);
    return true;
  }
  return false;
}

void CompactWaiting(std::vector<WebPoolWaiting> &list) {
  std::erase_if(list, [](const WebPoolWaiting &entry) { return entry.request == nullptr; });
}

// Enters a request the multi handle took into the running table.
void Track(WebPool *pool, WebRequest *request, WebPoolHost *host, int32_t weight) {
  pool->running[request] = {false, host, weight};
  host->load += weight;
  pool->load += weight;
}

// Takes a request off the multi handle and out of the running table.
void TakeOffMulti(WebPool *pool, WebRequest *request) {
  WebRequest_RemoveFromMulti(request, pool->multi);
  auto it = pool->running.find(request);
  if (it == pool->running.end()) return;
  WebPoolRunning entry = it->second;
  pool->running.erase(it);
  entry.host->load -= entry.weight;
  pool->load -= entry.weight;
  ReleaseHost(pool, entry.host);
}

// Puts a request that ran before straight back on the multi handle.
bool StartAgain(WebPool *pool, WebRequest *request) {
  if (!WebRequest_Start(request, pool->multi)) return false;
  Track(pool, request, HostOf(pool, request), WeightOf(request));
  return true;
}

struct PoolHolder {
  WebPool pool;
  PoolHolder() {
    curl_global_init(CURL_GLOBAL_ALL);
    pool.multi = curl_multi_init();
    // The library's default, set here so that the handle and the pool's
    // count of streams per connection agree.
    curl_multi_setopt(pool.multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    g_pool.store(&pool);
  }
  ~PoolHolder() {
    g_pool.store(nullptr);
    g_pool_gone.store(true);
    WebPool_StopPollThread(&pool);
    // Requests still on the handle are left to their owners; the handle
    // forgets them.
    for (auto &entry : pool.running) curl_multi_remove_handle(pool.multi, entry.first->handle);
    pool.running.clear();
    curl_multi_cleanup(pool.multi);
    pool.multi = nullptr;
    curl_global_cleanup();
  }
};

} // namespace

WebPool *WebPool_Get() {
  if (g_pool_gone.load()) return nullptr;
  static PoolHolder holder;
  return &holder.pool;
}

static void WebPool_RemoveChallengeObservers(WebRequest *request);

// ---- Adding and removing ---------------------------------------------------------

bool WebPool_Add(WebPool *pool, WebRequest *request) {
  WEBPOOL_ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(request);
  if (pool == nullptr) return false;
  WebPool_StartPollThread(pool);
  WebPool_Wake(pool);
  std::lock_guard<std::mutex> lock(pool->mutex);
  // Submitted again while its file was being completed: the old run is
  // never reported.
  ClearSlot(pool->syncing, request);
  if (Contains(pool->queue, request) || IsWaiting(pool, request)) return false;
  // A request still on the handle would be added twice; its owner must cancel
  // it before submitting it again.
  if (pool->running.count(request) != 0) return false;
  // Starting prepares the request and so validates its URL; the real start
  // comes after the cache check. A request submitted afresh lets its handle
  // go meanwhile (a queue of many holds kilobytes each) and is prepared
  // again when it starts; one sent on by a redirect keeps the handle its
  // new target was set on.
  bool fresh = !request->prepared;
  if (!WebRequest_Start(request, pool->multi)) return false;
  if (pool->finishing == request) pool->finishing = nullptr;
  WebRequest_RemoveFromMulti(request, pool->multi);
  if (fresh) WebRequest_ReleaseHandle(request);
  pool->queue.push_back(request);
  return true;
}

void WebPool_Remove(WebPool *pool, WebRequest *request) {
  KVT_CHECK_POINTER(request);
  // Only the main thread pools requests; one driven by another thread (on a
  // multi handle of its own) was never here, and deleting it there must not
  // touch the pool.
  if (pool == nullptr || !OnMainThread()) return;
  if (request->finished) {
    if (pool->finishing == request) pool->finishing = nullptr;
    return;
  }
  if (!DropWaiting(pool, request) && !ClearSlot(pool->queue, request))
    ClearSlot(pool->syncing, request);
  bool was_running = pool->running.count(request) != 0;
  if (was_running) {
    WebPool_Wake(pool);
    std::lock_guard<std::mutex> lock(pool->mutex);
    TakeOffMulti(pool, request);
  }
  WebPool_RemoveChallengeObservers(request);
  WebRequest_Reset(request, false);
}

bool WebPool_SetMaxHosts(WebPool *pool, int32_t n) {
  WEBPOOL_ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(pool);
  if (n < 1) return false;
  pool->max_hosts = n;
  WebPool_Wake(pool);
  std::lock_guard<std::mutex> lock(pool->mutex);
  curl_multi_setopt(pool->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS,
                    static_cast<long>(pool->max_hosts) * pool->max_host_connections);
  return true;
}

bool WebPool_SetMaxHostConnections(WebPool *pool, int32_t n) {
  WEBPOOL_ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(pool);
  if (n < 1) return false;
  pool->max_host_connections = n;
  WebPool_Wake(pool);
  std::lock_guard<std::mutex> lock(pool->mutex);
  ApplyConnectionLimits(pool);
  return true;
}

bool WebPool_SetMaxDiskBacklog(WebPool *pool, int64_t bytes) {
  WEBPOOL_ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(pool);
  if (bytes < 0) return false;
  pool->max_disk_backlog = std::max<int64_t>(bytes, 1);
  WebPool_Wake(pool);
  return true;
}

void WebPool_Clear(WebPool *pool) {
  WEBPOOL_ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(pool);
  WebPool_StopPollThread(pool);
  EventQueue_CancelOnThread(Thread_GetMainId(), pool);
  pool->queue.clear();
  for (WebPoolWaiting &entry : pool->wait_list) {
    if (entry.request == nullptr) continue;
    entry.host->waiting--;
    ReleaseHost(pool, entry.host);
  }
  pool->wait_list.clear();
  pool->syncing.clear();
}

int64_t WebPool_GetHostLimit(const WebPool *pool) {
  return int64_t{pool->max_host_connections} * WEBPOOL_STREAMS_PER_CONNECTION;
}

int64_t WebPool_GetTotalLimit(const WebPool *pool) {
  return int64_t{pool->max_hosts} * WebPool_GetHostLimit(pool);
}

// ---- The pump -----------------------------------------------------------------------

void WebPool_StartQueued(WebPool *pool, int32_t n) {
  WEBPOOL_ASSERT_MAIN_THREAD();
  int32_t count = std::min<int32_t>(n, static_cast<int32_t>(pool->queue.size()));
  for (int32_t i = 0; i < count; i++) {
    WebRequest *request = pool->queue[i];
    if (request == nullptr) continue;
    WebRequestCacheCheck check = WebRequest_CheckCache(request);
    if (!check.handled) {
      AddWaiting(pool, request);
    } else if (WebRequest_FollowRedirect(request)) {
      // A cached redirect: checked again under its new URL at a later pump.
      continue;
    }
    if (!check.wait) {
      pool->queue[i] = nullptr;
      if (check.handled) WebRequest_Finish(request);
    }
  }
}

// Downloads to files wait while the files already received hold more than
// the pool's limit for a disk that is behind: starting one would only add its
// bytes to the wait. The drained backlog wakes the pump.
static bool DiskIsBehind(const WebPool *pool) {
  if (WebRequestAsyncFile_GetBacklogBytes() < pool->max_disk_backlog) return false;
  WebRequestAsyncFile_WatchBacklog(pool->max_disk_backlog, WebPool_WakeFromAnyThread);
  return true;
}

bool WebPool_StartWaiting(WebPool *pool, int32_t n) {
  WEBPOOL_ASSERT_MAIN_THREAD();
  int32_t started = 0;
  int32_t disk_behind = -1; // looked at once, at the first download to a file
  // By index, past requests whose host is full: a refused start's completion
  // callback may cancel other waiting requests, which clears their slots.
  for (size_t i = 0; i < pool->wait_list.size() && started < n; i++) {
    if (pool->load >= WebPool_GetTotalLimit(pool)) break;
    WebPoolWaiting entry = pool->wait_list[i];
    if (entry.request == nullptr || !HasRoom(pool, entry.host, entry.weight)) continue;
    if (entry.request->output_file != nullptr) {
      if (disk_behind < 0) disk_behind = DiskIsBehind(pool) ? 1 : 0;
      if (disk_behind != 0) continue;
    }
    // Waits while its proxy list is being resolved; the resolver wakes the
    // poll thread when it is done.
    if (WebRequest_TryNextProxy(entry.request)) continue;
    pool->wait_list[i].request = nullptr;
    entry.host->waiting--;
    if (WebRequest_Start(entry.request, pool->multi)) {
      Track(pool, entry.request, entry.host, entry.weight);
      started++;
    } else {
      ReleaseHost(pool, entry.host);
      // The handle refused it: finished with the error its start recorded.
      if (!HasError(entry.request)) WebRequest_SetError(entry.request, 994, 0);
      WebPool_FinishRequest(pool, entry.request);
    }
  }
  return started > 0;
}

// Reports the requests whose output file became complete.
static void WebPool_ReportCompleteFiles(WebPool *pool) {
  // By index: a completion callback may cancel or resubmit other requests,
  // which clears their slots.
  for (size_t i = 0; i < pool->syncing.size(); i++) {
    WebRequest *request = pool->syncing[i];
    if (request == nullptr || !WebRequest_IsOutputFileComplete(request)) continue;
    pool->syncing[i] = nullptr;
    WebPool_CompleteRequest(pool, request);
  }
  Compact(pool->syncing);
}

void WebPool_Pump(WebPool *pool) {
  WEBPOOL_ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(pool);
  WebPool_StartQueued(pool, WEBPOOL_START_BATCH);
  WebPool_StartWaiting(pool, WEBPOOL_START_BATCH);
  Compact(pool->queue);
  CompactWaiting(pool->wait_list);
  // The poll thread holds the mutex except while it waits for this pump, so
  // once it was taken the multi handle is ours until the pump says it is done.
  { std::lock_guard<std::mutex> lock(pool->mutex); }
  for (const auto &entry : pool->running) WebRequest_TryResume(entry.first);
  for (int pass = 0; pass < 2; pass++) {
    int still_running = 0;
    curl_multi_perform(pool->multi, &still_running);
    int active = 0;
    curl_multi_count_active(pool->multi, &active);
    pool->active_transfers = active;
    WebRequest_SetTransferDivisor(active, Time_GetMonotonicSeconds());
    int left = 0;
    while (CURLMsg *message = curl_multi_info_read(pool->multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL *easy = message->easy_handle;
      CURLcode result = message->data.result;
      WebRequest *request = WebRequest_FromEasyHandle(easy);
      if (request == nullptr) {
        curl_multi_remove_handle(pool->multi, easy);
        continue;
      }
      TakeOffMulti(pool, request);
      if (result != CURLE_OK && !HasError(request))
        WebRequest_SetError(request, 994, static_cast<int32_t>(result));
      // A downloaded file is reported once it is on the disk; the connection
      // goes on to other transfers meanwhile. A successful download goes on
      // to no redirect, challenge or other proxy: its handle (the library's
      // state for the transfer and its receive block) goes now, what it knew
      // staying with the request, rather than being held while the file waits.
      if (WebRequest_CompleteOutputFile(request)) {
        WebRequest_ReleaseHandle(request);
        pool->syncing.push_back(request);
        continue;
      }
      // The library keeps a handle's receive block until the handle goes: a
      // download sent on keeps its handle, and the large block shrinks back
      // to the library's size (a new transfer prepares it again).
      if (request->output_file != nullptr)
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, long{CURL_MAX_WRITE_SIZE});
      WebPool_CompleteRequest(pool, request);
    }
    if (still_running == 0) break;
  }
  WebPool_ReportCompleteFiles(pool);
  // While every transfer waits for its disk the poll thread wakes more often,
  // so that a drained queue resumes its transfer soon.
  bool all_paused = !pool->running.empty();
  for (const auto &entry : pool->running)
    if (WebRequest_TryResume(entry.first)) all_paused = false;
  pool->all_paused.store(all_paused);
  if (!WebPool_StartWaiting(pool, WEBPOOL_START_BATCH) && pool->queue.empty()) {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->pump_done = true;
    pool->condition.notify_all();
  } else {
    WebPool_PostPump(pool);
  }
}

void WebPool_OnPumpEvent(void *context, void * /*data*/) {
  WebPool_Pump(static_cast<WebPool *>(context));
}

void WebPool_PostPump(WebPool *pool) {
  EventQueue_PostCallOnceToThread(Thread_GetMainId(), pool, WebPool_OnPumpEvent);
}

void WebPool_PostPumpAndWait(WebPool *pool, std::unique_lock<std::mutex> &lock) {
  pool->pump_done = false;
  WebPool_PostPump(pool);
  pool->condition.wait(lock, [pool] { return pool->pump_done; });
}

// ---- Completion ---------------------------------------------------------------------

bool WebPool_CompleteRequest(WebPool *pool, WebRequest *request) {
  WEBPOOL_ASSERT_MAIN_THREAD();
  if (WebRequest_FollowRedirect(request)) {
    if (WebPool_Add(pool, request)) return true;
    // The new URL could not be prepared: the request ends with that error.
  }
  int32_t code = request->error.load();
  if (HttpAuth *auth = WebRequest_GetAuthChallenge(request)) {
    if (WebPool_RequestCredentials(request, auth, &code)) return true;
  } else {
    code = request->error.load();
  }
  if (code == WEBGET_ERROR_NETWORK && WebRequest_UseNextProxy(request)) {
    // Inside the pump the multi handle is ours: straight back on it.
    request->error = 0;
    request->error_ex = 0;
    if (StartAgain(pool, request)) return true;
    if (!HasError(request)) WebRequest_SetError(request, WEBGET_ERROR_NETWORK, 0);
  }
  WebPool_FinishRequest(pool, request);
  return false;
}

// ---- Credentials ----------------------------------------------------------------------

static void WebPool_RemoveChallengeObservers(WebRequest *request) {
  for (HttpAuth *auth : {request->server_auth, request->proxy_auth})
    if (auth != nullptr)
      NotificationCenter_RemoveInstanceObserver("Challenge", "Response", auth->instance_id,
                                                request, WebPool_OnChallengeResponse);
}

bool WebPool_RequestCredentials(WebRequest *request, HttpAuth *auth, int32_t *code) {
  WEBPOOL_ASSERT_MAIN_THREAD();
  KVT_CHECK_POINTER(request);
  KVT_CHECK_POINTER(auth);
  // Asked again after credentials were applied: they were rejected, and the
  // broker must not hand them to anyone else.
  if (!auth->password.empty()) HttpAuth_MarkInvalid(auth);
  NotificationCenter_AddInstanceObserver("Challenge", "Response", auth->instance_id, request,
                                         WebPool_OnChallengeResponse);
  std::string_view block;
  if (request->response_headers != nullptr) block = *request->response_headers;
  int32_t result = HttpAuth_Parse(auth, block);
  if (result == 0) return true;
  NotificationCenter_RemoveInstanceObserver("Challenge", "Response", auth->instance_id, request,
                                            WebPool_OnChallengeResponse);
  Class_Log(&request->log, 0, "Challenge not answered (%d)", result);
  if (code != nullptr) *code = request->error.load();
  return false;
}

bool WebPool_OnChallengeResponse(void *user, const char *, const char *, const char *sender,
                                 Dictionary *info) {
  auto *request = static_cast<WebRequest *>(user);
  NotificationCenter_RemoveInstanceObserver("Challenge", "Response", sender, user,
                                            WebPool_OnChallengeResponse);
  const char *filter = nullptr;
  if (info != nullptr && Dictionary_GetString(info, "filter", &filter) && filter != nullptr &&
      (String_EqualsIgnoreCase(filter, "webgetserver") ||
       String_EqualsIgnoreCase(filter, "webgetproxy")))
    WebPool_ApplyCredentials(WebPool_Get(), request, sender, info);
  return true;
}

bool WebPool_ApplyCredentials(WebPool *pool, WebRequest *request, const char *sender,
                              Dictionary *answer) {
  WEBPOOL_ASSERT_MAIN_THREAD();
  if (pool == nullptr || sender == nullptr || answer == nullptr) return false;
  auto *auth = static_cast<HttpAuth *>(Class_ConvertFromInstanceId(sender));
  if (auth == nullptr || auth->request != request) return false;
  bool cancel = false;
  Dictionary_GetBoolean(answer, "cancel", &cancel);
  const char *username = nullptr;
  const char *password = nullptr;
  bool has_user = Dictionary_GetString(answer, "username", &username) && username != nullptr;
  bool has_password = Dictionary_GetString(answer, "password", &password) && password != nullptr;
  if (cancel || !has_user || !has_password) {
    WebRequest_SetError(request, WEBGET_ERROR_AUTH_REQUEST_CANCEL, 0);
    WebPool_FinishRequest(pool, request);
    return true;
  }
  HttpAuth_SetCredentials(auth, username, password);
  WebRequest_SetCredentials(request, username, password);
  WebPool_Wake(pool);
  std::lock_guard<std::mutex> lock(pool->mutex);
  request->error = 0;
  request->error_ex = 0;
  if (!StartAgain(pool, request)) {
    if (!HasError(request)) WebRequest_SetError(request, WEBGET_ERROR_NETWORK, 0);
    WebPool_FinishRequest(pool, request);
  }
  return true;
}

bool WebPool_FinishRequest(WebPool *pool, WebRequest *request) {
  WEBPOOL_ASSERT_MAIN_THREAD();
  WebPool_ReportError(request);
  if (!request->finished) {
    // The network log reports the cache item as the request leaves it, so
    // the item is committed first; the entry is taken before the completion
    // callback, which may delete or resubmit the request.
    WebRequest_FinishCache(request);
    NetworkLog_AddRequest(NetworkLog_GetHandle(), request);
  }
  // Off the multi handle for good: what it knew stays with the request.
  WebRequest_ReleaseHandle(request);
  pool->finishing = request;
  WebRequest_Finish(request);
  // The completion callback may have submitted the request again (which
  // cleared `finishing`) or deleted it (likewise).
  if (pool->finishing == request) {
    pool->finishing = nullptr;
    WebRequest_Reset(request, false);
  }
  return true;
}

void WebPool_ReportError(WebRequest *request) {
  WEBPOOL_ASSERT_MAIN_THREAD();
  int32_t code = 0, code_ex = 0;
  WebRequest_GetErrorCodes(request, &code, &code_ex);
  int32_t status = WebRequest_GetStatus(request);
  if (code == 0 && status < 400) return;
  int32_t reported = code != 0 ? code : status;
  std::string url = WebRequest_GetUrl(request);
  std::string remote_ip = WebRequest_GetPrimaryIp(request);
  int32_t remote_port = WebRequest_GetPrimaryPort(request);

  Dictionary *report = Dictionary_Create();
  Dictionary_SetString(report, "url", url.c_str());
  Dictionary_SetString(report, "remoteIp", remote_ip.c_str());
  Dictionary_SetInt64(report, "remotePort", remote_port);
  Dictionary_SetInt64(report, "errorCode", reported);
  Dictionary_SetInt64(report, "errorCodeEx", code_ex);
  Dictionary_SetBoolean(report, "#reportError", request->report_errors);
  Dictionary *ids = nullptr;
  Dictionary_SetDictionary(report, "ids", nullptr, &ids);
  for (const char *name : kRequestIdHeaders) {
    std::optional<std::string_view> value = WebRequest_FindResponseHeader(request, name);
    if (!value) continue;
    std::string key = name;
    std::replace(key.begin(), key.end(), '-', '_');
    Dictionary_SetString(ids, key.c_str(), std::string(*value).c_str());
  }

  if (request->report_errors) {
    const char *name = WebGet_GetErrorName(reported);
    Class_Print(&request->log, "WebGet error '%s' (%s:%d): (%d) (%d) (%s)",
                Redact_Text(REDACT_URL, url).c_str(),
                remote_ip.c_str(), remote_port, reported, code_ex, name);
    std::string message;
    if (reported == 964) {
      message = Platform_ErrorName(static_cast<uint32_t>(code_ex));
    } else if (reported == 994) {
      message = curl_easy_strerror(static_cast<CURLcode>(code_ex));
    } else {
      message = WebGet_GetStatusText(reported);
      if (message == "Unknown") message = name;
    }
    Dictionary *error = Dictionary_Create();
    Dictionary_SetName(error, "Error");
    Dictionary_Merge(error, report, 0);
    Dictionary_SetString(error, "message", message.c_str());
    Dictionary_SetString(error, "body", WebRequest_GetBodyPreview(request, 256).c_str());
    Dictionary_Dump(error);
    Dictionary_Release(&error);
  }
  NotificationCenter_FireAfterDelay("WebGetConnection", "Error", request->log.instance_id, 0,
                                    report);
  Dictionary_Release(&report);
}

// ---- The poll thread ----------------------------------------------------------------

void WebPool_PollThread(WebPool *pool) {
  std::unique_lock<std::mutex> lock(pool->mutex);
  while (!pool->stop.load()) {
    long default_wait = pool->all_paused.load() ? kShortWaitMs : kIdleWaitMs;
    long wait = default_wait;
    if (curl_multi_timeout(pool->multi, &wait) != CURLM_OK) wait = kShortWaitMs;
    else if (wait < 0) wait = default_wait;
    if (wait > 0) {
      // The library waits on its sockets and on its own wake-up pair, so a
      // main-thread wake ends the wait at once. poll() has no limit on
      // descriptor numbers, unlike select().
      int ready = 0;
      if (curl_multi_poll(pool->multi, nullptr, 0, static_cast<int>(wait), &ready) != CURLM_OK) {
        // Nothing to wait on that works: do not spin.
        pool->condition.wait_for(lock, std::chrono::milliseconds(kShortWaitMs),
                                 [pool] { return pool->stop.load(); });
      }
      if (pool->stop.load()) break;
    }
    WebPool_PostPumpAndWait(pool, lock);
  }
}

void WebPool_StartPollThread(WebPool *pool) {
  if (pool->poll_running) return;
  pool->stop.store(false);
  pool->poll_running = true;
  pool->poll_thread = std::thread([pool] {
    Platform_SetThreadDescription(nullptr, Thread_GetCurrentId(), "WebPool::Poll");
    WebPool_PollThread(pool);
  });
}

void WebPool_StopPollThread(WebPool *pool) {
  if (!pool->poll_running) return;
  pool->stop.store(true);
  WebPool_Wake(pool);
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->pump_done = true;
    pool->condition.notify_all();
  }
  pool->poll_thread.join();
  pool->poll_running = false;
}

bool WebPool_Wake(WebPool *pool) {
  return pool->multi != nullptr && curl_multi_wakeup(pool->multi) == CURLM_OK;
}

void WebPool_WakeFromAnyThread() {
  WebPool *pool = g_pool.load();
  if (pool != nullptr) WebPool_Wake(pool);
}

// ---- Counting active transfers ------------------------------------------------------

void WebPool_NoteTransferActive(WebRequest *request) {
  WebPool *pool = g_pool.load();
  if (pool == nullptr || !OnMainThread()) return;
  auto it = pool->running.find(request);
  if (it != pool->running.end()) it->second.active = true;
}

bool WebPool_GetActiveTransfersFor(WebRequest *request, int32_t *active) {
  WebPool *pool = g_pool.load();
  if (pool == nullptr || !OnMainThread() || pool->running.count(request) == 0) return false;
  *active = pool->active_transfers;
  return true;
}

int curl_multi_count_active(CURLM *multi, int *count) {
  if (multi == nullptr) return CURLM_BAD_HANDLE;
  int n = 0;
  WebPool *pool = g_pool.load();
  if (pool != nullptr && pool->multi == multi) {
    for (const auto &entry : pool->running)
      if (entry.second.active) n++;
  }
  if (count != nullptr) *count = n;
  return CURLM_OK;
}
