// What the benchmarks that put a web server under wrk's load share: wrk run
// as a process with its summary read back (while the caller may step a
// server on its own thread), and nginx as the peer, with a private
// configuration and content in a temporary folder, started and stopped by
// the object.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/free_port.h"

extern char **environ;

struct WrkLoad {
  bool ok = false;
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
};

inline double WrkLoad_ToMicroseconds(const std::string &text) {
  double value = std::atof(text.c_str());
  if (text.find("us") != std::string::npos) return value;
  if (text.find("ms") != std::string::npos) return value * 1e3;
  if (text.find('s') != std::string::npos) return value * 1e6;
  return value;
}

// Runs wrk with args (after "wrk"; "--latency" is added) and reads its
// summary. step, when given, runs over and over while wrk runs: a server
// that the calling thread steps keeps serving.
inline WrkLoad WrkLoad_Run(const std::vector<std::string> &args,
                           const std::function<void()> &step = nullptr) {
  std::vector<std::string> all = {"wrk", "--latency"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  WrkLoad load;
  if (pipe(out) != 0) return load;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, "wrk", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  int status = 0;
  // wrk writes its few lines of summary at its end, far below a pipe's room.
  if (spawned == 0 && step) {
    pid_t got;
    while ((got = waitpid(pid, &status, WNOHANG)) == 0 || (got < 0 && errno == EINTR)) step();
    pid = 0;
  }
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(out[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(got));
  close(out[0]);
  if (spawned != 0) return load;
  while (pid != 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::istringstream lines(text);
  std::string line;
  bool errors = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "50%") load.p50_us = WrkLoad_ToMicroseconds(second);
    if (first == "99%") load.p99_us = WrkLoad_ToMicroseconds(second);
    if (first == "Requests/sec:") load.requests_per_second = std::atof(second.c_str());
    if (first == "Non-2xx" || first == "Socket") errors = true;
  }
  load.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !errors &&
            load.requests_per_second > 0;
  if (!load.ok) std::fprintf(stderr, "wrk %s:\n%s\n", args.back().c_str(), text.c_str());
  return load;
}

// nginx with one worker on a free port of 127.0.0.1, serving the given files
// (name to bytes) from its root; http_lines go into its "http" block.
struct WrkNginx {
  std::string root;
  std::vector<std::string> files;
  int port = 0;
  bool ready = false;

  explicit WrkNginx(const std::map<std::string, std::string> &content,
                    const std::string &http_lines = "") {
    char pattern[] = "/tmp/kvt-wrk-nginx-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    root = pattern;
    chmod(root.c_str(), 0755); // nginx's worker runs as another user
    for (const char *dir : {"/www", "/logs", "/tmp"}) mkdir((root + dir).c_str(), 0755);
    for (const auto &[name, bytes] : content) {
      files.push_back("/www/" + name);
      std::ofstream(root + files.back(), std::ios::binary) << bytes;
    }
    port = FreeLoopbackPort();
    std::ofstream conf(root + "/nginx.conf");
    conf << "worker_processes 1;\npid " << root << "/nginx.pid;\nerror_log " << root
         << "/logs/error.log;\ndaemon on;\nevents { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n  sendfile on;\n  keepalive_requests 1000000;\n"
         << "  default_type application/octet-stream;\n" << http_lines;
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
  ~WrkNginx() {
    if (ready) {
      std::ifstream pid_file(root + "/nginx.pid");
      pid_t pid = 0;
      if (pid_file >> pid && pid > 0) kill(pid, SIGQUIT);
      for (int n = 0; n < 100 && access((root + "/nginx.pid").c_str(), F_OK) == 0; n++)
        usleep(20000);
    }
    if (root.empty()) return;
    for (const std::string &file : files) unlink((root + file).c_str());
    for (const char *file : {"/nginx.conf", "/logs/error.log", "/nginx.pid"})
      unlink((root + file).c_str());
    for (const char *dir : {"/www", "/logs", "/tmp", ""}) rmdir((root + dir).c_str());
  }
  WrkNginx(const WrkNginx &) = delete;
  WrkNginx &operator=(const WrkNginx &) = delete;
};
