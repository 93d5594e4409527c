// The embedded web server under wrk's load (a 1 KiB GET with keep-alive, two
// wrk threads), side by side with two peers serving the same bytes on
// 127.0.0.1:
// - ours on one owner thread that flushes its event queue and calls
//   WebServer_Process, as the host's tick does;
// - libmicrohttpd with its own internal polling thread;
// - nginx with one worker process and a private configuration in a
//   temporary folder, started here and stopped at the end.
// Each runs with 8 and with 100 connections for 10 s, repeated and
// interleaved; the end prints the medians of requests per second and of the
// p50 and p99 latencies, and ours against libmicrohttpd.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifdef KVT_HAVE_MICROHTTPD
#include <microhttpd.h>
#endif

#include "bench/side_by_side.h"
#include "bench/wrk_load.h"
#include "core/asyncsocket.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/thread.h"
#include "core/webserver.h"

// Compares three HTTP servers by running the same external load generator against each and
// tabulating median results. main starts the modules, builds the servers and publishes them
// through g_servers, because the registered benchmark functions receive nothing but their state.
// Each benchmark call performs one load run and stores its figures as counters, from which
// MedianReporter keeps the median aggregates for the closing table. A server that fails to start
// is recognised by a zero port or a false ready flag, and its benchmark is skipped while the
// others still run.
extern char **environ;

namespace {

// Shared by every server's body and by the length that OnResponse announces, so the three stay
// comparable when it changes.
constexpr int kBodySize = 1024;
constexpr const char *kDuration = "10s";

std::string Body() { return std::string(kBodySize, 'k'); }

// ---- wrk -------------------------------------------------------------------------------

WrkLoad RunWrk(const std::string &url, int connections) {
  return WrkLoad_Run({"-t2", "-c" + std::to_string(connections), "-d", kDuration, url});
}

void Report(benchmark::State &state, const WrkLoad &load) {
  // The benchmarks use manual time, so this is the nominal length of the load run in seconds. It
  // has to change together with kDuration.
  state.SetIterationTime(10);
  state.counters["req_per_s"] = load.requests_per_second;
  state.counters["p50_us"] = load.p50_us;
  state.counters["p99_us"] = load.p99_us;
}

// ---- Ours ------------------------------------------------------------------------------

struct Ours {
  WebServer server{};
  Thread *thread = nullptr;
  // Set by the destructor's thread and read by the owner thread, hence atomic.
  std::atomic<bool> stop{false};
  // Published by the owner thread; 0 means that no listening port is known yet.
  std::atomic<int> port{0};
  std::string body = Body();

  static bool OnResponse(WebServer *server, void *, WebServerConnection *c) {
    WebServer_SetResponse(server, c, 200, kBodySize);
    return true;
  }
  static bool OnResponseBody(WebServer *server, void *user, WebServerConnection *c, int32_t) {
    Ours *self = static_cast<Ours *>(user);
    int32_t written = 0;
    WebServer_WriteResponse(server, c, self->body.data(), kBodySize, &written);
    return false;
  }
  // Starts, pumps and destructs the server on this one thread; the constructor configures it
  // before the thread exists, so the two never touch it at once.
  static uint32_t Main(void *user) {
    Ours *self = static_cast<Ours *>(user);
    WebServer_Start(&self->server);
    while (!self->stop) {
      Thread_ProcessEvents();
      WebServer_Process(&self->server);
      // The configured port is 0, so the real one has to be read back once the server listens. The
      // constructor is polling for this value.
      self->port = WebServer_GetListenPort(&self->server);
      Thread_WaitForWake(20);
    }
    WebServer_Destruct(&self->server);
    return 0;
  }

  Ours() {
    WebServer_Construct(&server, nullptr);
    WebServer_SetPort(&server, 0);
    WebServer_SetKeepAlive(&server, true);
    WebServer_SetResponseHandler(&server, this, OnResponse);
    WebServer_SetResponseBodyHandler(&server, this, OnResponseBody);
    Thread_Create(&thread, this, Main);
    // Waits at most 500 × 10,000 us = 5 s. On a timeout the port stays 0 and BM_Ours skips.
    for (int n = 0; n < 500 && port == 0; n++) usleep(10000);
  }
  ~Ours() {
    stop = true;
    // The flag is set before this request, so a loop that wakes because of it sees stop and
    // leaves.
    Thread_RequestStop(Thread_GetId(thread));
    // Main uses server and body until it returns, so the join must come before the members are
    // destroyed.
    Thread_Join(-1, &thread);
  }
};

// ---- libmicrohttpd ----------------------------------------------------------------------

#ifdef KVT_HAVE_MICROHTTPD
struct Microhttpd {
  MHD_Daemon *daemon = nullptr;
  MHD_Response *response = nullptr;
  std::string body = Body();
  int port = 0;

  // Queues the one prebuilt response for every request, whatever its path or method, so no body is
  // built per request.
  static MHD_Result Answer(void *cls, MHD_Connection *connection, const char *, const char *,
                           const char *, const char *, size_t *, void **) {
    return MHD_queue_response(connection, MHD_HTTP_OK, static_cast<Microhttpd *>(cls)->response);
  }

  Microhttpd() {
    // Persistent memory means the library keeps a pointer to body without copying it; the string
    // must stay unchanged for as long as the response lives.
    response = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_PERSISTENT);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address leaves its port at zero, so the system picks a free one, which is queried below.
    // The limit of 1000 leaves ample room for the 100 connections of the larger run.
    daemon = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, Answer, this,
                              MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_LIMIT, 1000u,
                              MHD_OPTION_END);
    if (daemon == nullptr) return;
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    port = info != nullptr ? info->port : 0;
  }
  ~Microhttpd() {
    // Stopping the daemon ends its polling thread, so Answer can no longer queue the response when
    // its reference is dropped next.
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    if (response != nullptr) MHD_destroy_response(response);
  }
};
#endif

// ---- nginx ------------------------------------------------------------------------------

struct Nginx : WrkNginx {
  // The file name must match the path in UrlFor, as nginx looks it up on disk.
  Nginx() : WrkNginx({{"file.bin", Body()}}) {}
};

// Made by main, torn down before the modules' end.
struct Servers {
  std::unique_ptr<Ours> ours;
#ifdef KVT_HAVE_MICROHTTPD
  std::unique_ptr<Microhttpd> microhttpd;
#endif
  std::unique_ptr<Nginx> nginx;
};
// Valid only while main runs the benchmarks; null before and after.
Servers *g_servers = nullptr;

std::string UrlFor(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/file.bin"; }

void BM_Ours(benchmark::State &state) {
  int port = g_servers->ours->port;
  if (port == 0) return state.SkipWithError("our server did not listen");
  for (auto _ : state) {
    WrkLoad load = RunWrk(UrlFor(port), static_cast<int>(state.range(0)));
    if (!load.ok) return state.SkipWithError("wrk failed");
    Report(state, load);
  }
}

void BM_Microhttpd(benchmark::State &state) {
#ifdef KVT_HAVE_MICROHTTPD
  int port = g_servers->microhttpd->port;
  if (port == 0) return state.SkipWithError("libmicrohttpd did not start");
  for (auto _ : state) {
    WrkLoad load = RunWrk(UrlFor(port), static_cast<int>(state.range(0)));
    if (!load.ok) return state.SkipWithError("wrk failed");
    Report(state, load);
  }
#else
  state.SkipWithError("built without libmicrohttpd");
#endif
}

void BM_Nginx(benchmark::State &state) {
  if (!g_servers->nginx->ready) return state.SkipWithError("nginx did not start");
  for (auto _ : state) {
    WrkLoad load = RunWrk(UrlFor(g_servers->nginx->port), static_cast<int>(state.range(0)));
    if (!load.ok) return state.SkipWithError("wrk failed");
    Report(state, load);
  }
}

// One iteration is one complete load run, so the spread between runs comes from repetitions, not
// from iterations.
BENCHMARK(BM_Ours)->Arg(8)->Arg(100)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Microhttpd)->Arg(8)->Arg(100)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Nginx)->Arg(8)->Arg(100)->UseManualTime()->Iterations(1);

// Collects the medians of the counters and prints the table and ratios.
class MedianReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      // Aggregates exist only when a benchmark is repeated; without repetitions the table stays
      // empty.
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      // Dropping the three characters of "BM_" turns BM_Ours with argument 8 into "Ours/8", the
      // key form that PrintSummary looks up.
      Row &row = rows_[run.run_name.function_name.substr(3) + "/" + run.run_name.args];
      auto value = [&](const char *name) {
        auto found = run.counters.find(name);
        return found == run.counters.end() ? 0.0 : static_cast<double>(found->second);
      };
      row = Row{value("req_per_s"), value("p50_us"), value("p99_us")};
    }
  }
  void PrintSummary() {
    std::printf("\nmedians (wrk -t2 -d%s, 1 KiB GET, keep-alive):\n", kDuration);
    std::printf("  %-16s %12s %10s %10s\n", "server/conns", "req/s", "p50 us", "p99 us");
    // The map sorts keys as text, so "Ours/100" is printed before "Ours/8".
    for (const auto &[name, row] : rows_)
      std::printf("  %-16s %12.0f %10.1f %10.1f\n", name.c_str(), row.rate, row.p50, row.p99);
    for (const char *conns : {"8", "100"}) {
      auto ours = rows_.find(std::string("Ours/") + conns);
      auto peer = rows_.find(std::string("Microhttpd/") + conns);
      // Leaves out the ratio when either median is missing, and avoids dividing by a zero rate.
      // Medians of 120000 and 100000 requests per second would print 1.20x.
      if (ours == rows_.end() || peer == rows_.end() || peer->second.rate <= 0) continue;
      std::printf("  ours / libmicrohttpd at %s connections: %.2fx\n", conns,
                  ours->second.rate / peer->second.rate);
    }
  }

private:
  struct Row {
    double rate, p50, p99;
  };
  std::map<std::string, Row> rows_;
};

} // namespace

int main(int argc, char **argv) {
  if (!SideBySide_Initialize(argc, argv, 3)) return 1;
  // Writing to a connection the client has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  Memory_InitMode(MEMORY_MODE_GUARDED);
  Thread_Init();
  EventQueue_InitGlobal();
  IOWorker_Init();
  AsyncSocket_Init();
  {
    // The inner scope destroys the servers before the modules are shut down, since our server's
    // thread still uses the event queue and sockets until it is joined.
    Servers servers;
    servers.ours = std::make_unique<Ours>();
#ifdef KVT_HAVE_MICROHTTPD
    servers.microhttpd = std::make_unique<Microhttpd>();
#endif
    servers.nginx = std::make_unique<Nginx>();
    g_servers = &servers;
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    g_servers = nullptr;
  }
  // Shuts the modules down in the reverse of their start order.
  AsyncSocket_Uninit();
  IOWorker_Uninit();
  EventQueue_UninitGlobal();
  Thread_Uninit();
  return 0;
}
