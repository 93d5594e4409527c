// The embedded web server's admission look-ups: the filter's look-up of a
// new peer (who owns its socket) may wait on the kernel and on /proc, so it
// runs on a worker of the I/O pool, never on the owner's thread, which goes
// on serving the other connections meanwhile. It starts as the connection is
// accepted, so that its answer is mostly there when the owner's thread
// comes to the connection; connections accepted together are looked up
// together. The job outlives neither party's need of it: the connection lets
// go when it closes, the worker when it has answered.
#include <atomic>
#include <mutex>
#include <vector>

#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/webserver-internal.h"

static const char kModule[] = "core/webserver";

struct WebServerLookupJob {
  std::mutex lock;
  std::atomic<int32_t> references{2}; // the connection's and the pass's
  WebServerConnection *connection;    // NULL once the connection has gone
  uint32_t owner_thread;
  ConnectionFilterLookup lookup;
  ConnectionFilterPeer peer;
  bool done = false;
};

namespace {

// A pass of look-ups on a worker: it takes every job waiting as it starts.
struct LookupPass {
  IOWorkerPacket packet;
};

// The jobs waiting for a pass, and whether a posted pass has yet to start.
// There is at most one such pass: connections that come while it waits for
// a worker are looked up with it, in one exchange with the kernel where the
// filter can, while a pass that has started (it may wait on the kernel or
// on /proc) never holds up the next one.
struct WebServerLookups {
  std::mutex lock;
  std::vector<WebServerLookupJob *> waiting;
  bool pass_posted = false;
};

WebServerLookups g_lookups;

void ReleaseJob(WebServerLookupJob *job) {
  if (job->references.fetch_sub(1) == 1) delete job;
}

bool IsGone(WebServerLookupJob *job) {
  std::lock_guard<std::mutex> hold(job->lock);
  return job->connection == nullptr;
}

bool SameLookup(const ConnectionFilterLookup &a, const ConnectionFilterLookup &b) {
  return a.function == b.function && a.batch == b.batch && a.parameter == b.parameter;
}

// Hands the answer over and calls the owner's thread for the connection if
// it is still there; the pass then lets go of the job.
void Answer(WebServerLookupJob *job, uint8_t identity) {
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

// Looks up the jobs from first on that share its look-up, together where the
// filter has a batch look-up, and answers them; a job whose connection has
// gone is answered without one.
void LookUpAlike(std::vector<WebServerLookupJob *> &jobs, size_t first) {
  const ConnectionFilterLookup lookup = jobs[first]->lookup;
  std::vector<WebServerLookupJob *> alike;
  for (size_t i = first; i < jobs.size(); i++) {
    WebServerLookupJob *job = jobs[i];
    if (job == nullptr || !SameLookup(job->lookup, lookup)) continue;
    jobs[i] = nullptr;
    if (IsGone(job))
      Answer(job, 0);
    else if (lookup.batch == nullptr)
      Answer(job, lookup.function(&job->peer, lookup.parameter));
    else
      alike.push_back(job);
  }
  if (alike.empty()) return;
  std::vector<ConnectionFilterPeer> peers;
  peers.reserve(alike.size());
  for (WebServerLookupJob *job : alike) peers.push_back(job->peer);
  lookup.batch(peers.data(), static_cast<int32_t>(peers.size()), lookup.parameter);
  for (size_t i = 0; i < alike.size(); i++) Answer(alike[i], peers[i].identity);
}

// The worker's part: every waiting job, looked up and answered.
void RunPass(void *key, IOWorkerPacket *) {
  delete static_cast<LookupPass *>(key);
  std::vector<WebServerLookupJob *> jobs;
  {
    std::lock_guard<std::mutex> hold(g_lookups.lock);
    jobs.swap(g_lookups.waiting);
    g_lookups.pass_posted = false;
  }
  for (size_t i = 0; i < jobs.size(); i++)
    if (jobs[i] != nullptr) LookUpAlike(jobs, i);
}

} // namespace

void WebServer_StartLookup(WebServer *server, WebServerConnection *c,
                           ConnectionFilterLookup lookup) {
  WebServerLookupJob *job = new WebServerLookupJob();
  job->connection = c;
  job->owner_thread = server->owner_thread;
  job->lookup = lookup;
  job->peer = c->peer;
  c->lookup = job;
  bool post = false;
  {
    std::lock_guard<std::mutex> hold(g_lookups.lock);
    g_lookups.waiting.push_back(job);
    post = !g_lookups.pass_posted;
    g_lookups.pass_posted = true;
  }
  if (!post) return; // the pass that waits takes it
  LookupPass *pass = new LookupPass();
  pass->packet.function = RunPass;
  if (IOWorker_GetPort() == nullptr || !IOWorker_Post(pass, &pass->packet)) {
    // No pool to run it: the answer is needed all the same.
    KVT_LOG(LOG_WARNING, 0, "Admission look-up runs on the server's thread");
    RunPass(pass, &pass->packet);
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
