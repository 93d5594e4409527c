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
//
// Only requests that can run soon are on the multi handle, where each one
// holds the library's state for a transfer (its receive block among it): per
// host (name and port, as the library limits connections) about two per
// connection, one running and one ready to take the connection over, or a
// number of streams per connection where transfers may share one (HTTP/2).
// The others stay in `wait_list`, in order; a host with no room never holds
// back the requests of another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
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
  // Transfers on the multi handle per connection of a host: one running,
  // one waiting to take the connection as soon as it is free.
  WEBPOOL_TRANSFERS_PER_CONNECTION = 2,
  // The same where transfers share connections (HTTP/2 streams).
  WEBPOOL_STREAMS_PER_CONNECTION = 16,
};

// The default of the bytes received for files and not yet written (the disk
// being behind) above which no further download to a file starts, counted
// by the buffers that hold them (a small file's buffer fits its announced
// length). Files of 64 KiB keep about 128 of them in the file system's
// hands, which it flushes together at its own pace (half as many cost a few
// per cent of the speed); a larger backlog only holds memory.
constexpr int64_t WEBPOOL_DEFAULT_MAX_DISK_BACKLOG = int64_t{8} << 20;

// A host (name and port) with requests on the multi handle or waiting. Loads
// are in streams: a transfer that may share its connection weighs one, any
// other a connection's share (WEBPOOL_STREAMS_PER_CONNECTION /
// WEBPOOL_TRANSFERS_PER_CONNECTION).
struct WebPoolHost {
  std::string key;
  int32_t load = 0;    // of its requests on the multi handle
  int32_t waiting = 0; // its entries in `wait_list`
};

struct WebPoolWaiting {
  WebRequest *request = nullptr; // NULL once it left the list
  WebPoolHost *host = nullptr;
  int32_t weight = 0;
};

struct WebPoolRunning {
  // The transfer got past waiting for a connection.
  bool active = false;
  WebPoolHost *host = nullptr;
  int32_t weight = 0;
};

struct WebPool {
  int32_t max_hosts = WEBPOOL_DEFAULT_MAX_HOSTS;
  int32_t max_host_connections = WEBPOOL_DEFAULT_MAX_HOST_CONNECTIONS;
  int64_t max_disk_backlog = WEBPOOL_DEFAULT_MAX_DISK_BACKLOG;
  // Transfers of `multi` past waiting for a free connection, at the last pump.
  int32_t active_transfers = 0;
  CURLM *multi = nullptr;
  // Slots are set to NULL when their request leaves; the pump compacts them.
  std::vector<WebRequest *> queue;
  std::vector<WebPoolWaiting> wait_list;
  // The requests on `multi` (the library of this platform cannot list them).
  std::unordered_map<WebRequest *, WebPoolRunning> running;
  // By key; an entry goes when it has neither load nor waiting requests.
  std::unordered_map<std::string, WebPoolHost> hosts;
  // The sum of the hosts' loads.
  int64_t load = 0;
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
// Downloads to files start only while the bytes received for files and not
// yet written are below this (at least 1). Negative is refused.
bool WebPool_SetMaxDiskBacklog(WebPool *pool, int64_t bytes);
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
// Starts up to n waiting requests, in order, each whose host has room and
// while the pool has (a download to a file also while the disk keeps up);
// true when one started.
bool WebPool_StartWaiting(WebPool *pool, int32_t n);
// The most load a host, and all hosts together, may have on the multi handle.
int64_t WebPool_GetHostLimit(const WebPool *pool);
int64_t WebPool_GetTotalLimit(const WebPool *pool);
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
