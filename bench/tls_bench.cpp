// HTTPS requests through the web pool, with the program's own server check
// in every handshake, against the curl command-line tool with its default
// verification (chain and host against the test CA), both from one local
// nginx on 127.0.0.1 that this benchmark starts with a CA and certificate the
// openssl tool makes:
// - new connections: kRequests GETs of 1 KiB, the server closing each
//   connection and keeping no TLS sessions, so every request pays a full
//   handshake (and our check; after the first, from the verified cache);
// - keep-alive: the same GETs over kept connections.
// Both sides run 6 connections at once (the pool's default). Repetitions are
// interleaved; the end prints medians, requests per second and ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/side_by_side.h"
#include "core/base64.h"
#include "core/certstorei.h"
#include "core/certstorethumbprint.h"
#include "core/core.h"
#include "core/curlshare.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/hash.h"
#include "core/ioworker.h"
#include "core/notification.h"
#include "core/thread.h"
#include "core/webget.h"
#include "core/webpool.h"
#include "core/webrequest.h"
#include "core/x509.h"

extern char **environ;

namespace {

constexpr int kRequests = 400;
constexpr int kConnections = 6;

using Clock = std::chrono::steady_clock;

std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// nginx with two TLS servers (closing and keeping connections), the CA's
// thumbprint as WebGet's server store, and our core.
struct Site {
  std::string dir;
  int close_port = 0, keep_port = 0;
  bool ready = false;
  CertStoreThumbprint *pins = nullptr;

  Site() {
    char pattern[] = "/tmp/kvt-tls-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    chmod(dir.c_str(), 0755);
    mkdir((dir + "/www").c_str(), 0755);
    mkdir((dir + "/tmp").c_str(), 0755);
    std::ofstream(dir + "/www/k") << std::string(1024, 'k');
    std::ofstream(dir + "/ca.cnf") << "[req]\ndistinguished_name=dn\n[dn]\n[x]\n"
                                      "basicConstraints=critical,CA:TRUE\n"
                                      "keyUsage=critical,keyCertSign\n";
    std::ofstream(dir + "/leaf.ext") << "subjectAltName=IP:127.0.0.1\n";
    if (!SideBySide_RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir + "/ca.key", "-out",
                  dir + "/ca.pem", "-subj", "/CN=Bench CA", "-days", "2", "-config",
                  dir + "/ca.cnf", "-extensions", "x"}) ||
        !SideBySide_RunTool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", dir + "/leaf.key", "-out", dir + "/leaf.csr", "-subj",
                  "/CN=127.0.0.1"}) ||
        !SideBySide_RunTool({"openssl", "x509", "-req", "-in", dir + "/leaf.csr", "-CA", dir + "/ca.pem",
                  "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out", dir + "/leaf.pem",
                  "-days", "2", "-extfile", dir + "/leaf.ext"}))
      return;
    // The server sends its CA too: the store pins the CA by thumbprint.
    std::ofstream(dir + "/chain.pem") << ReadAll(dir + "/leaf.pem") << ReadAll(dir + "/ca.pem");
    close_port = 20000 + static_cast<int>(getpid() % 20000);
    keep_port = close_port + 1;
    std::ofstream conf(dir + "/nginx.conf");
    conf << "worker_processes 2;\npid " << dir << "/nginx.pid;\nerror_log " << dir
         << "/error.log;\ndaemon on;\nevents { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
         << "  ssl_certificate " << dir << "/chain.pem;\n  ssl_certificate_key " << dir
         << "/leaf.key;\n  ssl_session_cache off;\n  ssl_session_tickets off;\n";
    for (const char *kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << kind << "_temp_path " << dir << "/tmp;\n";
    conf << "  server { listen 127.0.0.1:" << close_port << " ssl; root " << dir
         << "/www; keepalive_timeout 0; }\n"
         << "  server { listen 127.0.0.1:" << keep_port << " ssl; root " << dir
         << "/www; keepalive_requests 100000; }\n}\n";
    conf.close();
    if (!SideBySide_RunTool({"nginx", "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"})) return;
    for (int n = 0; n < 100 && access((dir + "/nginx.pid").c_str(), F_OK) != 0; n++)
      usleep(20000);
    SideBySide_StartRuntime(false);
    ready = Trust();
  }

  bool Trust() {
    static const WebGetCertStoreFunctions functions = {&CertStore_AddRef, &CertStore_Release,
                                                       nullptr};
    WebGet_SetCertStoreFunctions(&functions);
    std::string pem = ReadAll(dir + "/ca.pem");
    X509 *ca = X509_Create();
    uint8_t digest[32];
    bool ok = X509_ParsePem(ca, pem.data(), static_cast<int32_t>(pem.size())) &&
              X509_GetThumbprint(ca, Hash_GetInterfaceByName("SHA256"), digest, sizeof(digest));
    X509_Release(&ca);
    char text[64] = {};
    int32_t written = 0;
    ok = ok && Base64_Encode(digest, sizeof(digest), text, sizeof(text), &written);
    Dictionary *list = Dictionary_Create();
    Dictionary_AddString(list, nullptr, text, nullptr);
    pins = CertStoreThumbprint_Create();
    ok = ok && CertStoreThumbprint_AddThumbprints(pins, list);
    Dictionary_Release(&list);
    CertStore *record = CertStoreThumbprint_GetCertStore(pins);
    ok = ok && WebGet_SetServerCertStore(record);
    CertStore_Release(&record);
    return ok;
  }

  ~Site() {
    if (pins != nullptr) {
      WebPool_Clear(WebPool_Get());
      WebGet_SetServerCertStore(nullptr);
      CertStoreThumbprint_Release(&pins);
      SideBySide_StopRuntime();
    }
    std::ifstream pid_file(dir + "/nginx.pid");
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0) kill(pid, SIGQUIT);
    for (int n = 0; n < 100 && access((dir + "/nginx.pid").c_str(), F_OK) == 0; n++)
      usleep(20000);
    if (!dir.empty()) SideBySide_RunTool({"rm", "-rf", dir});
  }

  std::string Url(int port, int n) const {
    return "https://127.0.0.1:" + std::to_string(port) + "/k?" + std::to_string(n);
  }
};

Site *g_site = nullptr;

struct Requests {
  std::vector<std::unique_ptr<WebRequest>> requests;
  int completed = 0, failed = 0;
  static bool OnComplete(WebRequest *request, void *user) {
    auto *self = static_cast<Requests *>(user);
    int32_t code = 0, extended = 0;
    WebRequest_GetErrorCodes(request, &code, &extended);
    if (code != 0 || WebRequest_GetStatus(request) != 200) self->failed++;
    self->completed++;
    return true;
  }
  bool Run(int port) {
    for (int n = 0; n < kRequests; n++) {
      std::unique_ptr<WebRequest> request;
      (*WebRequest_GetFactory())(&request, "TlsBench", nullptr);
      WebRequest_SetUrl(request.get(), g_site->Url(port, n).c_str());
      WebRequest_SetCompletionCallback(request.get(), this, OnComplete);
      if (!WebRequest_Submit(request.get())) return false;
      requests.push_back(std::move(request));
    }
    SideBySide_PumpUntil(completed, kRequests);
    return failed == 0;
  }
};

void Ours(benchmark::State &state, bool keep) {
  if (g_site == nullptr || !g_site->ready) return state.SkipWithError("site did not start");
  WebPool_SetMaxHostConnections(WebPool_Get(), kConnections);
  int port = keep ? g_site->keep_port : g_site->close_port;
  for (auto _ : state) {
    Requests requests;
    auto start = Clock::now();
    bool ok = requests.Run(port);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!ok) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

void Curl(benchmark::State &state, bool keep) {
  if (g_site == nullptr || !g_site->ready) return state.SkipWithError("site did not start");
  int port = keep ? g_site->keep_port : g_site->close_port;
  std::string urls = "https://127.0.0.1:" + std::to_string(port) + "/k?[0-" +
                     std::to_string(kRequests - 1) + "]";
  for (auto _ : state) {
    auto start = Clock::now();
    bool ok = SideBySide_RunTool({"curl", "-sS", "--fail", "--cacert", g_site->dir + "/ca.pem", "-Z",
                       "--parallel-max", std::to_string(kConnections), "--parallel-immediate",
                       "-o", "/dev/null", urls});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!ok) state.SkipWithError("curl failed");
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_NewConnection_Ours(benchmark::State &state) { Ours(state, false); }
void BM_NewConnection_Curl(benchmark::State &state) { Curl(state, false); }
void BM_KeepAlive_Ours(benchmark::State &state) { Ours(state, true); }
void BM_KeepAlive_Curl(benchmark::State &state) { Curl(state, true); }

BENCHMARK(BM_NewConnection_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewConnection_Curl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeepAlive_Ours)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeepAlive_Curl)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

class RatioReporter : public SideBySideReporter {
public:
  void PrintSummary() override {
    std::printf("\nrequests per second (medians) and ours against curl:\n");
    for (const char *kind : {"NewConnection", "KeepAlive"}) {
      double ours = 0, curl = 0;
      if (!Pair(std::string("BM_") + kind + "_Ours", std::string("BM_") + kind + "_Curl", &ours,
                &curl))
        continue;
      double ours_rate = kRequests * 1000.0 / ours;
      double curl_rate = kRequests * 1000.0 / curl;
      std::printf("  %-13s ours %8.0f/s  curl %8.0f/s  ratio %.2fx\n", kind, ours_rate,
                  curl_rate, ours_rate / curl_rate);
    }
    CurlShare *share = CurlShare_Get();
    std::printf("  server checks: %lld chain walks, %lld from the verified cache\n",
                static_cast<long long>(share->chain_walks.load()),
                static_cast<long long>(share->cache_hits.load()));
  }
};

} // namespace

int main(int argc, char **argv) {
  RatioReporter reporter;
  return SideBySide_Main(argc, argv, 5, &g_site, &reporter);
}
