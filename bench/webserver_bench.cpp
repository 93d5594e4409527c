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
#include "core/asyncsocket.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/thread.h"
#include "core/webserver.h"

extern char **environ;

namespace {

constexpr int kBodySize = 1024;
constexpr const char *kDuration = "10s";

std::string Body() { return std::string(kBodySize, 'k'); }

// ---- wrk -------------------------------------------------------------------------------

struct Load {
  bool ok = false;
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

double ToMicroseconds(const std::string &text) {
  double value = std::atof(text.c_str());
  if (text.find("us") != std::string::npos) return value;
  if (text.find("ms") != std::string::npos) return value * 1e3;
  if (text.find('s') != std::string::npos) return value * 1e6;
  return value;
}

// Runs wrk against url and reads its summary.
Load RunWrk(const std::string &url, int connections) {
  std::vector<std::string> args = {"wrk", "-t2", "-c" + std::to_string(connections), "-d",
                                   kDuration, "--latency", url};
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  Load load;
  if (pipe(out) != 0) return load;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "wrk", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
  close(out[0]);
  if (spawned != 0) return load;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::istringstream lines(text);
  std::string line;
  bool errors = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "50%") load.p50_us = ToMicroseconds(second);
    if (first == "99%") load.p99_us = ToMicroseconds(second);
    if (first == "Requests/sec:") load.requests_per_second = std::atof(second.c_str());
    if (first == "Non-2xx" || first == "Socket") errors = true;
  }
  load.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !errors &&
            load.requests_per_second > 0;
  if (!load.ok) std::fprintf(stderr, "wrk against %s:\n%s\n", url.c_str(), text.c_str());
  return load;
}

void Report(benchmark::State &state, const Load &load) {
  state.SetIterationTime(10);
  state.counters["req_per_s"] = load.requests_per_second;
  state.counters["p50_us"] = load.p50_us;
  state.counters["p99_us"] = load.p99_us;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// ---- Ours ------------------------------------------------------------------------------

struct Ours {
  WebServer server{};
  Thread *thread = nullptr;
  std::atomic<bool> stop{false};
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
  static uint32_t Main(void *user) {
    Ours *self = static_cast<Ours *>(user);
    WebServer_Start(&self->server);
    while (!self->stop) {
      Thread_ProcessEvents();
      WebServer_Process(&self->server);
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
    for (int n = 0; n < 500 && port == 0; n++) usleep(10000);
  }
  ~Ours() {
    stop = true;
    Thread_RequestStop(Thread_GetId(thread));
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

  static MHD_Result Answer(void *cls, MHD_Connection *connection, const char *, const char *,
                           const char *, const char *, size_t *, void **) {
    return MHD_queue_response(connection, MHD_HTTP_OK, static_cast<Microhttpd *>(cls)->response);
  }

  Microhttpd() {
    response = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_PERSISTENT);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    daemon = MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, Answer, this,
                              MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_LIMIT, 1000u,
                              MHD_OPTION_END);
    if (daemon == nullptr) return;
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    port = info != nullptr ? info->port : 0;
  }
  ~Microhttpd() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    if (response != nullptr) MHD_destroy_response(response);
  }
};
#endif

// ---- nginx ------------------------------------------------------------------------------

struct Nginx {
  std::string root;
  int port = 0;
  bool ready = false;

  Nginx() {
    char pattern[] = "/tmp/kvt-webserver-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    root = pattern;
    chmod(root.c_str(), 0755); // nginx's worker runs as another user
    for (const char *dir : {"/www", "/logs", "/tmp"}) mkdir((root + dir).c_str(), 0755);
    std::ofstream(root + "/www/file.bin") << Body();
    port = FreePort();
    std::ofstream conf(root + "/nginx.conf");
    conf << "worker_processes 1;\npid " << root << "/nginx.pid;\nerror_log " << root
         << "/logs/error.log;\ndaemon on;\nevents { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 1000000;\n"
         << "  default_type application/octet-stream;\n";
    for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << kind << "_temp_path " << root << "/tmp;\n";
    conf << "  server { listen 127.0.0.1:" << port << "; root " << root << "/www; }\n}\n";
    conf.close();
    std::vector<std::string> args = {"nginx", "-p", root, "-c", root + "/nginx.conf", "-e",
                                     root + "/logs/error.log"};
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "nginx", nullptr, nullptr, argv.data(), environ) != 0) return;
    int status = 0;
    waitpid(pid, &status, 0);
    ready = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    for (int n = 0; ready && n < 100 && access((root + "/nginx.pid").c_str(), F_OK) != 0; n++)
      usleep(20000);
  }
  ~Nginx() {
    if (ready) {
      std::ifstream pid_file(root + "/nginx.pid");
      pid_t pid = 0;
      if (pid_file >> pid && pid > 0) kill(pid, SIGQUIT);
      for (int n = 0; n < 100 && access((root + "/nginx.pid").c_str(), F_OK) == 0; n++)
        usleep(20000);
    }
    if (!root.empty()) {
      for (const char *file : {"/www/file.bin", "/nginx.conf", "/logs/error.log", "/nginx.pid"})
        unlink((root + file).c_str());
      for (const char *dir : {"/www", "/logs", "/tmp", ""}) rmdir((root + dir).c_str());
    }
  }
};

// Made by main, torn down before the modules' end.
struct Servers {
  std::unique_ptr<Ours> ours;
#ifdef KVT_HAVE_MICROHTTPD
  std::unique_ptr<Microhttpd> microhttpd;
#endif
  std::unique_ptr<Nginx> nginx;
};
Servers *g_servers = nullptr;

std::string UrlFor(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/file.bin"; }

void BM_Ours(benchmark::State &state) {
  int port = g_servers->ours->port;
  if (port == 0) return state.SkipWithError("our server did not listen");
  for (auto _ : state) {
    Load load = RunWrk(UrlFor(port), static_cast<int>(state.range(0)));
    if (!load.ok) return state.SkipWithError("wrk failed");
    Report(state, load);
  }
}

void BM_Microhttpd(benchmark::State &state) {
#ifdef KVT_HAVE_MICROHTTPD
  int port = g_servers->microhttpd->port;
  if (port == 0) return state.SkipWithError("libmicrohttpd did not start");
  for (auto _ : state) {
    Load load = RunWrk(UrlFor(port), static_cast<int>(state.range(0)));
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
    Load load = RunWrk(UrlFor(g_servers->nginx->port), static_cast<int>(state.range(0)));
    if (!load.ok) return state.SkipWithError("wrk failed");
    Report(state, load);
  }
}

BENCHMARK(BM_Ours)->Arg(8)->Arg(100)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Microhttpd)->Arg(8)->Arg(100)->UseManualTime()->Iterations(1);
BENCHMARK(BM_Nginx)->Arg(8)->Arg(100)->UseManualTime()->Iterations(1);

// Collects the medians of the counters and prints the table and ratios.
class MedianReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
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
    for (const auto &[name, row] : rows_)
      std::printf("  %-16s %12.0f %10.1f %10.1f\n", name.c_str(), row.rate, row.p50, row.p99);
    for (const char *conns : {"8", "100"}) {
      auto ours = rows_.find(std::string("Ours/") + conns);
      auto peer = rows_.find(std::string("Microhttpd/") + conns);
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
  signal(SIGPIPE, SIG_IGN);
  Memory_InitMode(MEMORY_MODE_GUARDED);
  Thread_Init();
  EventQueue_InitGlobal();
  IOWorker_Init();
  AsyncSocket_Init();
  {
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
  AsyncSocket_Uninit();
  IOWorker_Uninit();
  EventQueue_UninitGlobal();
  Thread_Uninit();
  return 0;
}
