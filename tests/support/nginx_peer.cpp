/*
 * Runs a real nginx process for a test and stops it with the object. The constructor makes the
 * folders; Start then settles the certificate, picks a port, writes nginx.conf, spawns the process
 * and waits until it accepts connections. Url and LogMark depend on the port and TLS choice that
 * Start stored, so they are of use only after it. pid_ tells whether there is a process to stop:
 * it is positive only while a spawned nginx has not been reaped.
 */
#include "tests/support/nginx_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "tests/support/exe_tools.h"
#include "tests/support/http_server.h"
#include "tests/support/openssl_tool.h"
#include "tests/support/temp_home.h"

extern char **environ;

namespace {

const char kNginx[] = "/usr/sbin/nginx";

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
  close(fd);
  return connected;
}

} // namespace

NginxPeer::NginxPeer(const std::string &folder) : folder_(folder) {
  // mkdir makes one level only, so the parent must exist. A folder that is already there is kept
  // with its content.
  mkdir(folder_.c_str(), 0755);
  mkdir(content().c_str(), 0755);
}

NginxPeer::~NginxPeer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Waits for the exit as well, so that no zombie stays behind and nginx has finished with its
    // files.
    waitpid(pid_, nullptr, 0);
  }
}

bool NginxPeer::Available() { return access(kNginx, X_OK) == 0; }

std::string NginxPeer::Url(const std::string &path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxPeer::ErrorLog() const { return ReadTextFile(folder_ + "/error.log"); }

bool NginxPeer::LogMark(const std::string &access_log, size_t *offset) {
  // Named after this server, so that no line of an earlier one in the same
  // log can stand for it.
  std::string path = "/kvt-log-mark-" + std::to_string(pid_) + "-" + std::to_string(++marks_);
  // The path need not exist: without -f, curl exits with 0 on a 404 too, and nginx logs that
  // request like others. The configuration turns access logging off, so server_body must switch it
  // on for this log.
  std::vector<std::string> curl = {"curl", "-s", "-o", "/dev/null"};
  if (tls_) curl.insert(curl.end(), {"--cacert", ca_path_});
  curl.push_back(Url(path));
  if (!Tool_Run(curl)) {
    *offset = ReadTextFile(access_log).size();
    return false;
  }
  // nginx writes the line after curl has its answer: poll for the line.
  std::string wanted = "GET " + path + " ";
  auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    std::string log = ReadTextFile(access_log);
    // The space at the end of wanted keeps mark 1 from matching the line of mark 10.
    size_t at = log.rfind(wanted);
    if (at != std::string::npos) {
      size_t end = log.find('\n', at);
      *offset = end == std::string::npos ? log.size() : end + 1;
      return true;
    }
    if (std::chrono::steady_clock::now() > limit) {
      *offset = log.size();
      return false;
    }
    usleep(10000);
  }
}

bool NginxPeer::MakeCertificate() {
  OpensslServerFiles files;
  if (!Openssl_MakeServerCertificate(folder_, "IP:127.0.0.1,DNS:localhost", "Peer Test CA",
                                     &files))
    return false;
  key_ = files.key;
  cert_ = files.cert;
  ca_path_ = files.ca;
  return true;
}

bool NginxPeer::Start(const std::string &server_body, bool tls) {
  if (!Available()) return false;
  tls_ = tls;
  // A certificate set by UseCertificate goes before a generated one; ca_path_ is not touched then.
  if (tls && !own_cert_.empty()) {
    cert_ = own_cert_;
    key_ = own_key_;
  } else if (tls && (!Openssl_Available() || !MakeCertificate())) {
    return false;
  }
  // A port that was free a moment ago.
  {
    // The inner block ends the probe's life before nginx is told to listen on its port.
    HttpTestServer probe;
    port_ = probe.port();
  }
  std::string listen = "listen 127.0.0.1:" + std::to_string(port_);
  if (tls) listen += " ssl http2";
  // Without daemon and master process, the spawned pid is the serving process itself, which the
  // destructor's signal and both waitpid calls rely on.
  std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                     "pid " + folder_ + "/nginx.pid;\nerror_log " + folder_ + "/error.log warn;\n"
                     "events { worker_connections 64; }\n"
                     "http {\n  access_log off;\n  default_type application/octet-stream;\n"
                     "  types { text/html html; text/plain txt; application/json json; }\n";
  // nginx creates these folders at startup; its built-in locations may not be writable for the
  // user running the test.
  for (const char *temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf += std::string("  ") + temp + "_temp_path " + folder_ + "/" + temp + ";\n";
  conf += "  server {\n    " + listen + ";\n    root " + content() + ";\n";
  if (tls) conf += "    ssl_certificate " + cert_ + ";\n    ssl_certificate_key " + key_ + ";\n";
  conf += server_body + "\n  }\n}\n";
  std::string conf_path = folder_ + "/nginx.conf";
  if (!WriteTextFile(conf_path, conf)) return false;

  std::vector<std::string> args = {kNginx, "-p", folder_ + "/", "-c", conf_path, "-e",
                                   folder_ + "/error.log"};
  // The pointers lead into the strings of args, which must stay unchanged until the spawn.
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  int result = posix_spawn(&pid_, kNginx, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) {
    pid_ = -1;
    return false;
  }
  // Ready once it accepts connections; a bound on the wait, not a timing check.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    if (Accepts(port_)) return true;
    int status = 0;
    // nginx ended early, for example over a bad directive in server_body. It is reaped here, so
    // pid_ is cleared to keep the destructor from signalling a number that may be reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    usleep(20000);
  }
  return false;
}
