/*
 * Get builds the whole set on its first call through StartAll, which fills a fresh temporary
 * folder with served files, credentials and certificates, picks free ports, writes three
 * configurations, spawns the daemons and waits until they accept connections. The order counts,
 * because the configuration texts embed ports and paths that must already be stored in ProxyPeers.
 * Process ids gathered on the way are what StopAll later signals and reaps before it removes the
 * folder. Both work on one global pointer, so tests in a program share the same daemons and logs.
 */
#include "tests/support/proxy_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/openssl_tool.h"
#include "tests/support/temp_home.h"

extern char **environ;

const char kPeerUser[] = "alice";
const char kPeerPassword[] = "wonder";

namespace {

// Binds to port 0 so that the kernel picks an unused port, then reads the choice back with
// getsockname. The socket is closed before returning, which leaves the port free for a daemon to
// bind. Returns 0 when the address cannot be bound.
int FreePort(const char *address) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, address, &in.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0) {
    close(fd);
    return 0;
  }
  socklen_t length = sizeof(in);
  getsockname(fd, reinterpret_cast<sockaddr *>(&in), &length);
  close(fd);
  return ntohs(in.sin_port);
}

// Makes one connection attempt and drops it at once without sending a byte, so the peer sees an
// empty connection.
bool Accepts(const char *address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &in.sin_addr);
  bool connected = connect(fd, reinterpret_cast<sockaddr *>(&in), sizeof(in)) == 0;
  close(fd);
  return connected;
}

// Polls about every 25 ms for up to 60 seconds. The pid must be a direct child, since waitpid is
// how an early death is noticed and the wait cut short.
bool WaitAccepts(const char *address, int port, pid_t pid) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    if (Accepts(address, port)) return true;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false; // it died
    usleep(25000);
  }
  return false;
}

// Starts a program found through PATH with stdin empty and both output streams appended to log.
// Returns the child's pid, which the caller has to reap, or -1 when it could not be started.
pid_t Spawn(const std::vector<std::string> &args, const std::string &log) {
  std::vector<char *> argv;
  // posix_spawnp wants mutable char pointers. They point into this copy, so it must stay alive and
  // unchanged until the spawn call returns.
  std::vector<std::string> copy = args;
  for (std::string &arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open of descriptor 1, since stderr is made a duplicate of whatever stdout is
  // at that point.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return result == 0 ? pid : -1;
}

// Waits for the program to end. Only a normal exit with status 0 counts as success; death by a
// signal is a failure.
bool RunQuiet(const std::vector<std::string> &args) {
  pid_t pid = Spawn(args, "/dev/null");
  if (pid < 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// Makes a CA, then a server key with its request, then the certificate signed by that CA. Each
// step reads files of the one before, and the && chain stops at the first failure.
bool MakeTlsFiles(const std::string &folder) {
  std::string out;
  const std::string ca_key = folder + "/ca.key", ca = folder + "/ca.pem";
  const std::string key = folder + "/server.key", csr = folder + "/server.csr";
  const std::string cert = folder + "/server.pem", ext = folder + "/server.ext";
  // Clients reach the server by IP address, so the certificate needs an IP entry here. It is added
  // at signing through -extfile; the request does not carry it.
  WriteTextFile(ext, "subjectAltName=IP:127.0.0.2\n");
  return Openssl_Run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", ca_key, "-out", ca, "-subj", "/CN=Proxy Test CA",
                      "-days", "2"},
                     "", &out) &&
         Openssl_Run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.2"},
                     "", &out) &&
         Openssl_Run({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                      "-out", cert, "-days", "2", "-extfile", ext},
                     "", &out);
}

// "daemon off" keeps nginx in the spawned process, so its pid stays valid for waiting and
// stopping. The "always" flags matter because nginx otherwise leaves add_header out of a 401
// answer. Under /negotiate/ a refusal therefore offers both Basic and Negotiate, and /longrealm/
// sends a realm of 600 characters.
std::string NginxConf(const ProxyPeers &p) {
  std::ostringstream c;
  const std::string &f = p.folder;
  c << "worker_processes 2;\npid " << f << "/nginx.pid;\nerror_log " << f
    << "/nginx-error.log;\ndaemon off;\nevents { worker_connections 256; }\n"
    << "http {\n  access_log off;\n  default_type text/plain;\n  sendfile on;\n"
    << "  server {\n    listen 127.0.0.2:" << p.origin_port << ";\n    root " << p.www << ";\n"
    << "    location /basic/ { auth_basic \"files\"; auth_basic_user_file " << f
    << "/htpasswd; }\n"
    << "    location /negotiate/ { auth_basic \"neg\"; auth_basic_user_file " << f
    << "/htpasswd; add_header WWW-Authenticate Negotiate always; }\n"
    << "    location = /bearer { add_header WWW-Authenticate 'Bearer realm=\"api\"' always; "
       "return 401; }\n"
    << "    location /longrealm/ { auth_basic \"" << Repeat('r', 600) << "\"; auth_basic_user_file "
    << f << "/htpasswd; }\n"
    << "  }\n"
    << "  server {\n    listen 127.0.0.2:" << p.origin_tls_port << " ssl;\n    ssl_certificate "
    << f << "/server.pem;\n    ssl_certificate_key " << f << "/server.key;\n    root " << p.www
    << ";\n  }\n}\n";
  return c.str();
}

// Each http_port has a name, and the myportname ACLs turn that name into the authentication
// schemes offered there. http_access rules apply in order, first match wins: a CONNECT on the
// digest port is denied before any login, the open port passes without one, and the rest must
// satisfy "authed". Only accelerator ports may use the origin peer, and never_direct forces them
// through it. Caching is off, so repeated requests are not served from a stored copy.
std::string SquidConf(const ProxyPeers &p) {
  std::ostringstream c;
  const std::string &f = p.folder;
  std::string origin = "127.0.0.2:" + std::to_string(p.origin_port);
  c << "visible_hostname kvt-test\n"
    << "http_port 127.0.0.1:" << p.squid_open << " name=open\n"
    << "http_port 127.0.0.1:" << p.squid_basic << " name=basic\n"
    << "http_port 127.0.0.1:" << p.squid_digest << " name=digest\n"
    << "http_port 127.0.0.1:" << p.squid_ntlm << " name=ntlm\n"
    << "http_port 127.0.0.1:" << p.squid_all << " name=all\n"
    << "http_port 127.0.0.1:" << p.squid_accel_digest << " accel defaultsite=" << origin
    << " name=acceldigest\n"
    << "http_port 127.0.0.1:" << p.squid_accel_ntlm << " accel defaultsite=" << origin
    << " name=accelntlm\n"
    << "cache_peer 127.0.0.2 parent " << p.origin_port << " 0 no-query originserver name=origin\n"
    << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << f << "/htpasswd\n"
    << "auth_param basic realm proxyrealm\n"
    << "auth_param digest program /usr/lib/squid/digest_file_auth " << f << "/digest.txt\n"
    << "auth_param digest realm digestrealm\n"
    << "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth\n"
    << "auth_param ntlm children 2\n"
    << "acl p_open myportname open\nacl p_basic myportname basic\n"
    << "acl p_digest myportname digest\nacl p_ntlm myportname ntlm\nacl p_all myportname all\n"
    << "acl p_acceldigest myportname acceldigest\nacl p_accelntlm myportname accelntlm\n"
    << "acl accel_ports myportname acceldigest accelntlm\n"
    << "acl authed proxy_auth REQUIRED\n"
    << "auth_schemes basic p_basic\nauth_schemes digest p_digest\n"
    << "auth_schemes digest p_acceldigest\nauth_schemes ntlm p_ntlm\n"
    << "auth_schemes ntlm p_accelntlm\nauth_schemes basic,digest,ntlm p_all\n"
    << "acl CONNECT method CONNECT\n"
    // The Digest port refuses tunnels: a proxy that fails a CONNECT.
    << "http_access deny CONNECT p_digest\n"
    << "http_access allow p_open\nhttp_access allow authed\nhttp_access deny all\n"
    << "cache_peer_access origin allow accel_ports\ncache_peer_access origin deny all\n"
    << "never_direct allow accel_ports\n"
    << "cache deny all\ncache_effective_user proxy\npinger_enable off\n"
    << "pid_filename " << f << "/logs/squid.pid\ncache_log " << f << "/logs/cache.log\n"
    << "access_log " << f << "/logs/access.log\ncoredump_dir " << f << "/logs\n"
    << "netdb_filename none\nshutdown_lifetime 0 seconds\n"
    << "read_ahead_gap 1 MB\n";
  return c.str();
}

// "ConnectPort 0" turns CONNECT off, so this proxy handles plain HTTP requests but no tunnels.
std::string TinyproxyConf(const ProxyPeers &p) {
  std::ostringstream c;
  c << "User proxy\nGroup proxy\nPort " << p.tinyproxy_basic << "\nListen 127.0.0.1\n"
    << "Timeout 60\nMaxClients 20\nLogLevel Error\nLogFile \"" << p.folder
    << "/logs/tinyproxy.log\"\nPidFile \"" << p.folder << "/logs/tinyproxy.pid\"\n"
    << "BasicAuth " << kPeerUser << " " << kPeerPassword << "\nDisableViaHeader Yes\n"
    << "ConnectPort 0\n";
  return c.str();
}

// Owns the running set. Null before the first Get and again after StopAll, so a Get after that
// would start a new one.
ProxyPeers *g_peers = nullptr;

// Returns false at the first step that fails, with the reason in failure. Nothing is undone here:
// the folder and any started processes stay recorded in p for StopAll.
bool StartAll(ProxyPeers *p) {
  char pattern[] = "/tmp/kvt-proxy-peers-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return (p->failure = "mkdtemp"), false;
  p->folder = pattern;
  chmod(p->folder.c_str(), 0755); // the peers' workers run as other users
  p->www = p->folder + "/www";
  mkdir(p->www.c_str(), 0755);
  for (const char *dir : {"/basic", "/negotiate", "/longrealm"}) mkdir((p->www + dir).c_str(), 0755);
  std::string logs = p->folder + "/logs";
  mkdir(logs.c_str(), 0777);
  // mkdir's mode is cut by the umask, for example 0777 to 0755 under 022. The explicit chmod
  // restores write access for daemons that run as another user.
  chmod(logs.c_str(), 0777);
  WriteTextFile(p->www + "/hello.txt", "hello through the proxy\n");
  WriteTextFile(p->www + "/basic/secret.txt", "basic secret\n");
  WriteTextFile(p->www + "/negotiate/secret.txt", "negotiated\n");
  WriteTextFile(p->www + "/longrealm/secret.txt", "never\n");
  if (!RunQuiet({"htpasswd", "-bc", p->folder + "/htpasswd", kPeerUser, kPeerPassword}))
    return (p->failure = "htpasswd"), false;
  chmod((p->folder + "/htpasswd").c_str(), 0644);
  WriteTextFile(p->folder + "/digest.txt", std::string(kPeerUser) + ":" + kPeerPassword + "\n");
  if (!MakeTlsFiles(p->folder)) return (p->failure = "openssl"), false;
  p->ca_path = p->folder + "/ca.pem";

  // Ports have to be chosen before the configurations are written below, since their text contains
  // the numbers.
  p->origin_port = FreePort("127.0.0.2");
  p->origin_tls_port = FreePort("127.0.0.2");
  for (int *port : {&p->squid_open, &p->squid_basic, &p->squid_digest, &p->squid_ntlm,
                    &p->squid_all, &p->squid_accel_digest, &p->squid_accel_ntlm,
                    &p->tinyproxy_basic})
    *port = FreePort("127.0.0.1");

  WriteTextFile(p->folder + "/nginx.conf", NginxConf(*p));
  WriteTextFile(p->folder + "/squid.conf", SquidConf(*p));
  WriteTextFile(p->folder + "/tinyproxy.conf", TinyproxyConf(*p));
  pid_t nginx = Spawn({"nginx", "-p", p->folder, "-c", p->folder + "/nginx.conf", "-e",
                       p->folder + "/nginx-error.log"},
                      logs + "/nginx.out");
  // -N here and -d for tinyproxy keep the daemons in the foreground, so the pid from Spawn is the
  // daemon itself.
  pid_t squid = Spawn({"squid", "-N", "-f", p->folder + "/squid.conf"}, logs + "/squid.out");
  pid_t tiny = Spawn({"tinyproxy", "-d", "-c", p->folder + "/tinyproxy.conf"}, logs + "/tiny.out");
  // Recorded before the waits, so that a start that fails halfway still gets its processes
  // stopped.
  for (pid_t pid : {nginx, squid, tiny})
    if (pid > 0) p->pids.push_back(pid);
  if (nginx < 0 || !WaitAccepts("127.0.0.2", p->origin_port, nginx) ||
      !WaitAccepts("127.0.0.2", p->origin_tls_port, nginx))
    return (p->failure = "nginx did not start"), false;
  // The probed port is the last http_port in squid's configuration and stands for the other six.
  if (squid < 0 || !WaitAccepts("127.0.0.1", p->squid_accel_ntlm, squid))
    return (p->failure = "squid did not start: " + ReadTextFile(logs + "/cache.log")), false;
  if (tiny < 0 || !WaitAccepts("127.0.0.1", p->tinyproxy_basic, tiny))
    return (p->failure = "tinyproxy did not start: " + ReadTextFile(logs + "/tiny.out")), false;
  return true;
}

} // namespace

// A failed start is kept too: later calls return the same object with ready false and do not try
// again. The exit handler is registered either way, so leftovers of a failed start are cleaned up.
ProxyPeers &ProxyPeers::Get() {
  if (g_peers == nullptr) {
    g_peers = new ProxyPeers();
    g_peers->ready = StartAll(g_peers);
    std::atexit(ProxyPeers::StopAll);
  }
  return *g_peers;
}

// Signals every process first so that they shut down side by side, then reaps them one by one. A
// second call finds the pointer null and does nothing, so an early call does not clash with the
// exit handler.
void ProxyPeers::StopAll() {
  if (g_peers == nullptr) return;
  for (pid_t pid : g_peers->pids) kill(pid, SIGTERM);
  for (pid_t pid : g_peers->pids) {
    int status = 0;
    // Waits at most 200 times 25 ms, about 5 seconds, per process. Once the child is reaped here,
    // the next waitpid returns -1 rather than 0, and SIGKILL is skipped.
    for (int n = 0; n < 200 && waitpid(pid, &status, WNOHANG) == 0; n++) usleep(25000);
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  // Setting KVT_KEEP_PEERS to any value, even an empty one, keeps configurations and logs for
  // inspection. The folder name is empty when mkdtemp failed.
  if (!g_peers->folder.empty() && std::getenv("KVT_KEEP_PEERS") == nullptr)
    RemoveTree(g_peers->folder);
  delete g_peers;
  g_peers = nullptr;
}

std::string ProxyPeers::Origin(const std::string &path) const {
  return "http://127.0.0.2:" + std::to_string(origin_port) + path;
}

std::string ProxyPeers::OriginTls(const std::string &path) const {
  return "https://127.0.0.2:" + std::to_string(origin_tls_port) + path;
}

// FreePort has already closed its socket, so a connection to the returned port should be refused.
int ProxyPeers::DeadPort() { return FreePort("127.0.0.1"); }

// Reads the whole log anew on each call. It counts lines, not occurrences, so a line holding the
// text twice adds one; an empty text matches every line.
int ProxyPeers::SquidLogCount(const std::string &text) const {
  std::istringstream log(ReadTextFile(folder + "/logs/access.log"));
  int count = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find(text) != std::string::npos) count++;
  return count;
}
