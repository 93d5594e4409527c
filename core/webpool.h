// The connection pool: every submitted web request of the process runs on one
// multi handle of the HTTP library. All work on the multi handle and on the
// requests happens on the main thread, in a pump posted on the main thread's
// "Global" event queue; a poll thread ("WebPool::Poll") only waits for socket
// activity or the library's timer, then asks the main thread to pump and
// waits until it has.
//
// A request in the pool is in exactly one place: `queue` (submitted, waiting
// for its cache check), `wait_list` (checked, waiting to be started), running
// on the multi handle, or finished (off the pool). A redirect puts it back
// into `queue`.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

struct Dictionary;
struct HttpAuth;
struct WebRequest;

enum : int32_t {
  WEBPOOL_DEFAULT_MAX_HOSTS = 5,
  WEBPOOL_DEFAULT_MAX_HOST_CONNECTIONS = 6,
  // Requests cache-checked, and started, per pump step.
  WEBPOOL_START_BATCH = 10,
};

struct WebPool {
  int32_t max_hosts = WEBPOOL_DEFAULT_MAX_HOSTS;
  int32_t max_host_connections = WEBPOOL_DEFAULT_MAX_HOST_CONNECTIONS;
  // Transfers of `multi` past waiting for a free connection, at the last pump.
  int32_t active_transfers = 0;
  CURLM *multi = nullptr;
  // Slots are set to NULL when their request leaves; the pump compacts them.
  std::vector<WebRequest *> queue;
  std::vector<WebRequest *> wait_list;
  // The requests on `multi` (the library of this platform cannot list them),
  // each with whether its transfer got past waiting for a connection.
  std::unordered_map<WebRequest *, bool> running;
  // Transfers that ended and wait for their output file to become complete
  // (on the disk) before they are reported; same slot rule as `queue`.
  std::vector<WebRequest *> syncing;
  // The request whose completion is being reported, or NULL.
  WebRequest *finishing = nullptr;
  std::thread poll_thread;
  bool poll_running = false;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable condition;
  // The last pump the poll thread asked for has run.
  bool pump_done = true;
  // At the last pump every transfer was paused with a full write queue.
  std::atomic<bool> all_paused{false};
};

// The one pool of the process (made on first use, destroyed at exit).
WebPool *WebPool_Get();

// Main thread only (asserted), like everything below but the poll thread's
// own functions.
// Queues a request whose preparation succeeds and that is not queued yet.
bool WebPool_Add(WebPool *pool, WebRequest *request);
// Takes the request out of the pool wherever it is; a finished request only
// stops being the one being finished.
void WebPool_Remove(WebPool *pool, WebRequest *request);
// n below 1 is refused. The total connection limit is hosts * connections.
bool WebPool_SetMaxHosts(WebPool *pool, int32_t n);
bool WebPool_SetMaxHostConnections(WebPool *pool, int32_t n);
// Stops the poll thread, drops a pending pump and forgets the queued
// requests (they are neither finished nor reset).
void WebPool_Clear(WebPool *pool);

// The pump and its steps.
void WebPool_Pump(WebPool *pool);
void WebPool_OnPumpEvent(void *context, void *data);
void WebPool_PostPump(WebPool *pool);
// Poll thread, holding the mutex through lock: posts a pump and waits for it.
void WebPool_PostPumpAndWait(WebPool *pool, std::unique_lock<std::mutex> &lock);
void WebPool_StartQueued(WebPool *pool, int32_t n);
bool WebPool_StartWaiting(WebPool *pool, int32_t n);
// True when the request goes on (again in the pool), false when finished.
bool WebPool_CompleteRequest(WebPool *pool, WebRequest *request);
bool WebPool_FinishRequest(WebPool *pool, WebRequest *request);
void WebPool_ReportError(WebRequest *request);

// Credentials for a 401 or 407 (main thread). RequestCredentials observes
// the broker's answer for auth and asks; true while the request waits for
// it. Otherwise *code is the request's error and it finishes as it is.
bool WebPool_RequestCredentials(WebRequest *request, HttpAuth *auth, int32_t *code);
// The observer of ("Challenge", "Response"); user is the request.
bool WebPool_OnChallengeResponse(void *user, const char *type, const char *notification,
                                 const char *sender, Dictionary *info);
// A cancel (or an answer without user name or password) finishes the request
// with 972; credentials restart it on the pool's multi handle. False when
// sender is no longer an auth object of request.
bool WebPool_ApplyCredentials(WebPool *pool, WebRequest *request, const char *sender,
                              Dictionary *answer);

// The poll thread.
void WebPool_PollThread(WebPool *pool);
void WebPool_StartPollThread(WebPool *pool);
void WebPool_StopPollThread(WebPool *pool);
// Interrupts the poll thread's wait; true when the wake-up was sent.
bool WebPool_Wake(WebPool *pool);
// The same for the process's pool, from any thread (I/O workers); nothing
// once the pool is gone.
void WebPool_WakeFromAnyThread();

// Called from a request's progress callback: its transfer is past waiting
// for a connection. Does nothing off the main thread or for a request the
// pool is not running.
void WebPool_NoteTransferActive(WebRequest *request);
// For a request the pool is running (on the main thread): true with the
// pool's count of active transfers, which divides the write-queue growth of
// downloads among them. False for requests driven elsewhere.
bool WebPool_GetActiveTransfersFor(WebRequest *request, int32_t *active);

// The number of transfers of the pool's multi handle that are past waiting
// for a free connection (resolving, connecting, sending, receiving, done).
// 1 (the library's bad-handle code) for a NULL handle, else 0; a multi
// handle other than the pool's has no transfers known here.
int curl_multi_count_active(CURLM *multi, int *count);
