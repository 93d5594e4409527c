#include "tests/support/webserver_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <cstring>

#include "core/asyncsocket.h"
#include "core/eventqueue.h"
#include "core/ioworker.h"
#include "core/thread.h"

extern char **environ;

namespace {

// Only keeps a broken build from hanging: far beyond any real wait.
constexpr int kPatienceMs = 60000;

} // namespace

WebServerModules::WebServerModules() {
  // A client that went away must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  Thread_Init();
  EventQueue_InitGlobal();
  IOWorker_Init();
  AsyncSocket_Init();
}

WebServerModules::~WebServerModules() {
  AsyncSocket_Uninit();
  IOWorker_Uninit();
  EventQueue_UninitGlobal();
  Thread_Uninit();
}

WebServerHarness::WebServerHarness() { WebServer_Construct(&server_, nullptr); }

WebServerHarness::~WebServerHarness() {
  if (thread_ == nullptr) {
    WebServer_Destruct(&server_);
    return;
  }
  Run([this] {
    WebServer_Destruct(&server_);
    stop_ = true;
  });
  Thread_Join(-1, &thread_);
}

uint32_t WebServerHarness::Main(void *user) {
  WebServerHarness *self = static_cast<WebServerHarness *>(user);
  self->thread_id_ = Thread_GetCurrentId();
  WebServer_Start(&self->server_);
  while (!self->stop_) {
    Thread_ProcessEvents();
    WebServer_Process(&self->server_);
    std::vector<std::function<void()> *> tasks;
    {
      std::lock_guard<std::mutex> hold(self->lock_);
      tasks.swap(self->tasks_);
    }
    for (std::function<void()> *task : tasks) {
      (*task)();
      std::lock_guard<std::mutex> hold(self->lock_);
      *task = nullptr;
      self->changed_.notify_all();
    }
    if (self->stop_) break;
    Thread_WaitForWake(self->step_wait_ms_);
  }
  return 0;
}

int WebServerHarness::Start() {
  Thread_Create(&thread_, this, Main);
  if (!WaitFor([this] { return WebServer_IsListening(&server_); })) return 0;
  Run([this] { port_ = WebServer_GetListenPort(&server_); });
  return port_;
}

void WebServerHarness::Run(const std::function<void()> &task) {
  std::function<void()> copy = task;
  std::unique_lock<std::mutex> hold(lock_);
  tasks_.push_back(&copy);
  if (thread_id_ != 0) Thread_Wake(thread_id_);
  changed_.wait(hold, [&] { return !copy; });
}

bool WebServerHarness::WaitFor(const std::function<bool()> &condition) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (std::chrono::steady_clock::now() < limit) {
    bool done = false;
    Run([&] { done = condition(); });
    if (done) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// ---- Raw clients -------------------------------------------------------------------------

int TestConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool TestSendAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

namespace {

// One read of what is there; 0 on close, -1 on error or after wait_ms.
ssize_t ReadSome(int fd, std::string *out, int wait_ms) {
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, wait_ms) <= 0) return -1;
  char buffer[65536];
  ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
  if (got > 0) out->append(buffer, static_cast<size_t>(got));
  return got;
}

} // namespace

bool TestReadToClose(int fd, std::string *out) {
  for (;;) {
    ssize_t got = ReadSome(fd, out, kPatienceMs);
    if (got == 0) return true;
    if (got < 0) return errno == ECONNRESET;
  }
}

bool TestReadResponse(int fd, std::string *response, std::string *rest) {
  std::string data = *rest;
  rest->clear();
  for (;;) {
    size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t body = 0;
      std::string head = data.substr(0, head_end + 4);
      size_t at = head.find("\r\nContent-Length: ");
      if (at != std::string::npos) body = std::stoul(head.substr(at + 18));
      if (data.size() >= head_end + 4 + body) {
        *response = data.substr(0, head_end + 4 + body);
        *rest = data.substr(head_end + 4 + body);
        return true;
      }
    }
    if (ReadSome(fd, &data, kPatienceMs) <= 0) {
      *response = data;
      return false;
    }
  }
}

bool TestPeerClosed(int fd, int wait_ms) {
  std::string ignored;
  auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < limit) {
    ssize_t got = ReadSome(fd, &ignored, 10);
    if (got == 0) return true;
    if (got < 0 && errno != EAGAIN && errno != 0 && errno != EINTR) return true;
  }
  return false;
}

int TestLocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

// ---- Processes -----------------------------------------------------------------------------

pid_t TestSpawnTool(const std::vector<std::string> &argv, int *out_fd) {
  int pipe_out[2];
  if (pipe2(pipe_out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_out[1]);
  if (pid < 0) {
    close(pipe_out[0]);
    return -1;
  }
  *out_fd = pipe_out[0];
  return pid;
}

int TestFinishTool(pid_t pid, int out_fd, std::string *out) {
  char buffer[65536];
  ssize_t got;
  while ((got = read(out_fd, buffer, sizeof(buffer))) > 0 || (got < 0 && errno == EINTR))
    if (got > 0 && out != nullptr) out->append(buffer, static_cast<size_t>(got));
  close(out_fd);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int TestRunTool(const std::vector<std::string> &argv, const std::string &stdin_text,
                std::string *out) {
  int pipe_in[2];
  int pipe_out[2];
  if (pipe2(pipe_in, O_CLOEXEC) != 0) return -1;
  if (pipe2(pipe_out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_out[1], 1);
  std::vector<char *> args;
  for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_in[0]);
  close(pipe_out[1]);
  if (pid < 0) {
    close(pipe_in[1]);
    close(pipe_out[0]);
    return -1;
  }
  std::thread writer([&] {
    size_t done = 0;
    while (done < stdin_text.size()) {
      ssize_t put = write(pipe_in[1], stdin_text.data() + done, stdin_text.size() - done);
      if (put <= 0 && errno != EINTR) break;
      if (put > 0) done += static_cast<size_t>(put);
    }
    close(pipe_in[1]);
  });
  int code = TestFinishTool(pid, pipe_out[0], out);
  writer.join();
  return code;
}
