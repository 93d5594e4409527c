// The embedded web server's admission look-ups: the filter's look-up of a
// new peer (who owns its socket) may wait on the kernel and on /proc, so it
// runs on a worker of the I/O pool, never on the owner's thread, which goes
// on serving the other connections meanwhile. It starts as the connection is
// accepted, so that its answer is mostly there when the owner's thread
// comes to the connection. The job outlives neither party's need of it: the
// connection lets go when it closes, the worker when it has answered.
#include <atomic>
#include <mutex>

#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/webserver-internal.h"

static const char kModule[] = "core/webserver";

struct WebServerLookupJob {
  IOWorkerPacket packet;
  std::mutex lock;
  std::atomic<int32_t> references{2}; // the connection's and the worker's
  WebServerConnection *connection;    // NULL once the connection has gone
  uint32_t owner_thread;
  ConnectionFilterLookup lookup;
  ConnectionFilterPeer peer;
  bool done = false;
};

namespace {

void ReleaseJob(WebServerLookupJob *job) {
  if (job->references.fetch_sub(1) == 1) delete job;
}

// The worker's part: the look-up, then a call on the owner's thread for the
// connection if it is still there.
void RunLookup(void *key, IOWorkerPacket *) {
  WebServerLookupJob *job = static_cast<WebServerLookupJob *>(key);
  uint8_t identity = job->lookup.function(&job->peer, job->lookup.parameter);
  {
    std::lock_guard<std::mutex> hold(job->lock);
    job->peer.identity = identity;
    job->done = true;
    if (job->connection != nullptr && job->owner_thread != 0)
      EventQueue_PostCallOnceToThread(job->owner_thread, job->connection,
                                      WebServer_OnConnectionEvent);
  }
  ReleaseJob(job);
}

} // namespace

void WebServer_StartLookup(WebServer *server, WebServerConnection *c,
                           ConnectionFilterLookup lookup) {
  WebServerLookupJob *job = new WebServerLookupJob();
  job->connection = c;
  job->owner_thread = server->owner_thread;
  job->lookup = lookup;
  job->peer = c->peer;
  job->packet.function = RunLookup;
  c->lookup = job;
  if (IOWorker_GetPort() == nullptr || !IOWorker_Post(job, &job->packet)) {
    // No pool to run it: the answer is needed all the same.
    KVT_LOG(LOG_WARNING, 0, "Admission look-up runs on the server's thread");
    RunLookup(job, &job->packet);
  }
}

bool WebServer_LookUpPeer(WebServer *server, WebServerConnection *c) {
  if (c->looked_up) return true;
  ConnectionFilterLookup lookup = server->filter->GetLookup();
  // One started for a filter since replaced answers a question nobody asks.
  if (c->lookup != nullptr && c->lookup->lookup.function != lookup.function)
    WebServer_DropLookup(c);
  if (c->lookup == nullptr) {
    if (lookup.function == nullptr) {
      c->looked_up = true;
      return true;
    }
    WebServer_StartLookup(server, c, lookup);
  }
  WebServerLookupJob *job = c->lookup;
  {
    std::lock_guard<std::mutex> hold(job->lock);
    if (!job->done) return false;
    c->peer.identity = job->peer.identity;
  }
  // The worker lets go of the job as soon as it has answered.
  c->lookup = nullptr;
  ReleaseJob(job);
  c->looked_up = true;
  return true;
}

void WebServer_DropLookup(WebServerConnection *c) {
  WebServerLookupJob *job = c->lookup;
  if (job == nullptr) return;
  c->lookup = nullptr;
  {
    std::lock_guard<std::mutex> hold(job->lock);
    job->connection = nullptr;
  }
  ReleaseJob(job);
}
